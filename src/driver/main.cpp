#include "driver/driver.h"

// Asks the NVIDIA driver on machines with two graphics adapters to run the
// program on the NVIDIA GPU.
extern "C" {
__attribute__((visibility("default"), used)) int NvOptimusEnablementCuda = 1;
}

int main(int argc, char** argv) { return korvex_main(argc, argv); }
