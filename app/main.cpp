/*
 * Prints the program's command-line usage line and exits with status 0.
 */
#include <cstdio>

int main() {
    std::puts("usage: quorvel_batch_download_tool [-port COM<n>|USB ...] [-f image] [-timeout seconds] [-d]");
    return 0;
}
