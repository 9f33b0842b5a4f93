/* Drives the studio core through its C interface and prints each reply:
 * a small tour of the command channel for a machine without a studio page. */
#include <stdio.h>
#include <string.h>

#include "korvex_mobile.h"

static void send(KorvexMobileEngine* engine, const char* envelope) {
  char* reply = korvex_mobile_invoke_json(engine, (const uint8_t*)envelope, strlen(envelope));
  printf("> %s\n< %s\n\n", envelope, reply ? reply : "(null)");
  korvex_mobile_free_string(reply);
}

int main(int argc, char** argv) {
  KorvexMobileEngine* engine = korvex_mobile_create();
  if (argc > 1) {
    /* Each argument is one command envelope. */
    for (int i = 1; i < argc; ++i) send(engine, argv[i]);
  } else {
    send(engine, "{\"operation\":\"audio.getState\"}");
    send(engine, "{\"operation\":\"audio.korvex.setParams\",\"args\":{\"params\":{\"bpm\":96}}}");
    send(engine, "{\"operation\":\"korvex.dsp.preset\",\"args\":{\"preset\":\"Bolero\"}}");
    send(engine, "{\"operation\":\"audio.setRoute\",\"args\":{\"outputRoute\":\"bluetooth-a2dp\"}}");
    send(engine, "{\"operation\":\"audio.setMonitor\",\"args\":{\"enabled\":true,\"gain\":0.7}}");
    send(engine, "{\"operation\":\"player.status\"}");
    send(engine, "{\"operation\":\"no.such.command\"}");
    send(engine, "not json");
  }
  korvex_mobile_destroy(engine);
  return 0;
}
