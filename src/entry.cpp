/*
 * Passes the process's arguments to pimbrel::main and returns its status.
 */
#include "main.hpp"

int main(int argc, char **argv) { return pimbrel::main(argc, argv); }
