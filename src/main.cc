// velkor-agent entry point: start-up and shutdown only.
#include "common/log.h"

int main() {
  velkor::Log("velkor-agent: not wired yet");
  return 0;
}
