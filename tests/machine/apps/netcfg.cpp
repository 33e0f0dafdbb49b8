// netcfg: finds its configuration file through the variable NETCFG, as DOS network tools do,
// and shows it. Exit code: 0 shown, 1 NETCFG not set, 2 the file cannot be opened.
#include "dosapp.h"

int main() {
  static char path[128];
  if (!app::GetVariable("NETCFG", path, sizeof path)) {
    printf("netcfg: NETCFG is not set\n");
    return 1;
  }
  int handle = app::Open(path, 0);
  if (handle < 0) {
    printf("netcfg: cannot open %s (error %d)\n", path, -handle);
    return 2;
  }
  printf("configuration from %s:\n", path);
  static char buffer[256];
  for (int n; (n = app::Read(uint16_t(handle), buffer, sizeof buffer)) > 0;)
    dos::Write(1, buffer, uint16_t(n));
  app::Close(uint16_t(handle));
  return 0;
}
