// INFOSHOW: the companion program's entry point.
#include "companion/companion.h"

int main(int argc, char** argv) {
    return CompanionMain(argc, argv);
}
