#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("usage: corvaline-cli COMMAND ...\n");
    return 0;
}
