// fmt's compiled functions (vformat and its helpers) built into the helper programs. Debian ships
// fmt as a shared library only, and loading it, with the shared C++ runtime it needs, would cost a
// hook run more than its work; with these definitions the linker never needs libfmt.
#include <fmt/format-inl.h>

// The locale helpers fmt's headers leave to the library: instantiated here for char.
FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
