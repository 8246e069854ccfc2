#pragma once
// What a hostile or broken data folder can put where a program expects one of its small files: a
// FIFO no one writes or reads, a link to /dev/zero, a sparse terabyte, a folder. Each makes `path`.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace mewlark::testing {

using OddFile = std::function<void(const std::filesystem::path&)>;

inline void make_fifo(const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }
inline void make_zero_link(const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }
inline void make_sparse_terabyte(const std::filesystem::path& p) {
  std::ofstream(p).close();
  std::filesystem::resize_file(p, uintmax_t{1} << 40);
}
inline void make_folder(const std::filesystem::path& p) { std::filesystem::create_directory(p); }

}  // namespace mewlark::testing
