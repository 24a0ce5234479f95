// Entry point of krimpel; the run itself is driven from cli.cpp.
#include "krimpel.h"

int main(int argc, char** argv) { return krimpel_main(argc, argv); }
