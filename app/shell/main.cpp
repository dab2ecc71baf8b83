#include "shell/VarnoltApp.h"

int main(int argc, char** argv)
{
    return CVarnoltApp::Main(argc, argv);
}
