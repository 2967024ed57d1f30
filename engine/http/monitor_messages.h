// Every log text of the monitoring server. Callers and tests depend on these exact texts.
#pragma once

#define PV_MSG_HTTP_LISTENING "http_server: listening on %s port %u"
#define PV_MSG_HTTP_BAD_LISTEN "http_server: cannot resolve HTTP_Listen '%s': %s"
#define PV_MSG_HTTP_NOT_STARTED "http_server: cannot listen on %s port %lld"
