// Process entry of meridel_audit.
#include <cstdio>

int main() {
  std::fputs("Error: not built yet\n", stderr);
  return 1;
}
