#include "config/context.h"
#include "platform/shell.h"
#include "shell/startup.h"

int main() {
  return orvelle::run_orvelle(orvelle::platform::build_app, orvelle::build_context);
}
