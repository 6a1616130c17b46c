#include <cstdio>

int main() {
    std::fprintf(stderr, "Pellaro: the interface is not available in this build.\n");
    return 1;
}
