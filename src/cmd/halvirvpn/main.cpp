#include <cstdio>

int main() {
  std::fputs("0.3.3\n", stdout);
  return 0;
}
