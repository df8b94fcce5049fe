#pragma once
// Every record of the controller protocol: one JSON object per WebSocket text message, its kind
// in "cmd", its message id in "msgid". Records the daemon sends as requests derive from
// Request<Self> and so implement RPCMessageIdentifiable, which the send queue carries.
#include "rpc/broker_messages.h"
#include "rpc/common.h"
#include "rpc/peer_messages.h"
#include "rpc/session_messages.h"
