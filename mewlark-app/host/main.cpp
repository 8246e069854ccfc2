// The desktop application's entry point: everything it does starts in run().

#include "mewlark/host/app.h"

int main() { return mewlark::host::run(); }
