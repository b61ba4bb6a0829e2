// The bridge server (TlumWSServer_HTTPAPI_WebBrokerBridge): the server component whose plain
// HTTP requests go to a web module, with the web-module and REST frameworks the module is
// written against (actions, page producers, file dispatcher, server classes and methods).
#pragma once

#include "quillon/quillon.h"

#include "bridge/lumWebSocket_Server_HTTPAPI_WebBrokerBridge.h"
#include "platform/webbroker/Datasnap_DSHTTPWebBroker.h"
#include "platform/webbroker/Datasnap_DSProxyGenerator.h"
#include "platform/webbroker/Datasnap_DSServer.h"
#include "platform/webbroker/Web_HTTPApp.h"
#include "platform/webbroker/Web_HTTPProd.h"
#include "platform/webbroker/Web_WebFileDispatcher.h"
#include "platform/webbroker/Web_WebReq.h"
