// mewlark-hook: the relay the coding agents run on every hook event.
#include "mewlark/hooks/relay.h"

int main(int argc, char** argv) { return mewlark::hooks::hook_entry(argc, argv); }
