/*
 * Passes argc and argv to run_main, whose result becomes the exit status.
 */
#include "main/driver.hpp"

int main(int argc, char** argv) { return ostrel::run_main(argc, argv); }
