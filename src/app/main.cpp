#include "app/entry.h"
#include "app/exit.h"

int main(int argc, char** argv) { movik::exitProcess(movik::movikMain(argc, argv)); }
