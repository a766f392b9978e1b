/*
 * Hands the command line to client_main and returns its result as the exit status.
 */
#include "taldctl/entry.hpp"

int main(int argc, char** argv) { return td::taldctl::client_main(argc, argv); }
