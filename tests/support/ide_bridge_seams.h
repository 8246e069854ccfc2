#pragma once
// Where a test points the editor extension's install at a source folder of its own instead of the
// one beside the program. Defined in the agents library beside the search it replaces.

#include <filesystem>
#include <optional>

namespace mewlark::agents {

// Replaces the search for the extension's source (nullopt inside: no source anywhere).
void set_bridge_source_dir_for_tests(std::optional<std::filesystem::path> dir);
// Back to the search beside the program.
void reset_bridge_source_dir_for_tests();

}  // namespace mewlark::agents
