/*
 * Process entry point; the frame's result becomes the exit code.
 */
#include "objhb.h"

int main() { return objhb_main(); }
