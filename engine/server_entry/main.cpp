/*
 * Passes the program's arguments to the mode switch and returns its status.
 */
#include "server_entry/server_entry.h"

int main(int argc, char** argv) { return server_entry::main(std::vector<std::string>(argv, argv + argc)); }
