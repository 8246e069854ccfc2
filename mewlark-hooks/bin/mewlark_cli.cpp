// mewlark-cli: runs an agent command as a tracked session.
#include "mewlark/hooks/launcher.h"

int main(int argc, char** argv) { return mewlark::hooks::cli_entry(argc, argv); }
