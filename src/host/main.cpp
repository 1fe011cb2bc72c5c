#include <cstdio>

int main() {
    std::puts("qxhost: the host that runs solutions is not built yet; everything else is.");
    return 0;
}
