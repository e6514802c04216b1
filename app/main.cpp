/*
 * Passes the process arguments to RunPrnflash and returns its exit code.
 */
#include "app/MorvathFWDLApp.h"

int main(int argc, char** argv)
{
    return RunPrnflash(argc, argv);
}
