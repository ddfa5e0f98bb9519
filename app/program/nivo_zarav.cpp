/*
 * Passes the command line to nivo::main, whose result becomes the exit status.
 */
#include "app/program/main.h"

int main(int argc, char** argv) {
    return nivo::main(argc, argv);
}
