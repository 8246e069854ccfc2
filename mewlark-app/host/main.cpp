#include "mewlark/host/app.h"

int main() { return mewlark::host::run(); }
