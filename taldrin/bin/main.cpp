/*
 * Passes the command line to process_entry and returns its result as the exit status.
 */
#include "taldrin/entry.hpp"

int main(int argc, char** argv) { return td::taldrin::process_entry(argc, argv); }
