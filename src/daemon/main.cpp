#include "daemon/entry.h"

int main(int argc, char** argv) { return veltrane::daemon::Run(argc, argv); }
