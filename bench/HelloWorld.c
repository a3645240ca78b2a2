/* The floor of the start-time figures: a C program that prints a line and exits. */
#include <stdio.h>

int main(void) {
    puts("hello, world");
    return 0;
}
