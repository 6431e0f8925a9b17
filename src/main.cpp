#include "lib/run.h"

int main(int argc, char** argv) { kestrova::lib::run(argc, argv); }
