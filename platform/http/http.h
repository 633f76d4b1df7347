// platform/http: our HTTP/1.1 and WebSocket server on Boost.Beast and Asio.
//
// router.h  the engine: routes with ":name" segments, groups, middlewares
// context.h the per-request context: request, params, query, forms, store,
//           Next/Abort, JSON/text/file replies, WebSocket upgrade
// binding.h binders with field rules for JSON bodies, forms and queries
// websocket.h the upgraded connection: messages, ping/pong, close codes
// server.h  listener, sessions, I/O threads, worker pool, shutdown
// codec.h   percent-encoding, query strings, media types, multipart, dates
//
// Nothing here knows what a handler does; Beast and Asio stay inside server.cc.
#pragma once

#include "platform/http/binding.h"
#include "platform/http/codec.h"
#include "platform/http/context.h"
#include "platform/http/headers.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
