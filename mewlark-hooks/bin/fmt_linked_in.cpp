// fmt's compiled functions (vformat and its helpers) built into the helper programs. Debian ships
// fmt as a shared library only, and loading it, with the shared C++ runtime it needs, would cost a
// hook run more than its work; with these definitions the linker never needs libfmt.
//
// Nothing here formats with the locale ('L'), and fmt's locale support alone would link in the C++
// runtime's whole locale machinery: dozens of facets whose vtables the loader relocates, and whose
// set-up runs before main, on every run. A fixed separator keeps all of that out.
#ifndef FMT_STATIC_THOUSANDS_SEPARATOR
#define FMT_STATIC_THOUSANDS_SEPARATOR ','
#endif
#include <fmt/format-inl.h>

// The locale helpers fmt's headers leave to the library: instantiated here for char.
FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
