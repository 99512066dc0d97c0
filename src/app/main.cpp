#include "app/entry.h"
#include "base/exit.h"

int main(int argc, char** argv) { movik::exitProcess(movik::movikMain(argc, argv)); }
