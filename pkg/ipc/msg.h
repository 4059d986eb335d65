#pragma once
// The IPC protocol's messages and service, generated from "msg.proto" (package ipc), under the
// names the rest of the agent uses.
#include "pkg/ipc/msg.grpc.pb.h"
#include "pkg/ipc/msg.pb.h"

namespace voq::pkg::ipc {

using MonitorItem = ::ipc::MonitorItem;
using MonitorResponse = ::ipc::MonitorResponse;
using MonitorRequest = ::ipc::MonitorRequest;
using StateRequest = ::ipc::StateRequest;
using StateReply = ::ipc::StateReply;
using CmdReqest = ::ipc::CmdReqest;
using CmdReply = ::ipc::CmdReply;
using DesiredRequest = ::ipc::DesiredRequest;
using ReportedReply = ::ipc::ReportedReply;
using MessageData = ::ipc::MessageData;
using MessageProperty = ::ipc::MessageProperty;

using ExportEngine = ::ipc::ExportEngine;
// The server side of ExportEngine: the worker derives from it and overrides the five calls.
using ExportEngineServer = ::ipc::ExportEngine::Service;
// The worker's side: the Desired and Monitor streams served by reactors, so that these mostly idle
// streams hold no thread; the Message stream, the agent's busy path, and the two unary calls
// synchronous (a command may run for a minute, which must not hold one of gRPC's callback threads).
using ExportEngineReactorServer = ::ipc::ExportEngine::WithCallbackMethod_Desired<
    ::ipc::ExportEngine::WithCallbackMethod_Monitor<ExportEngineServer>>;
// The client stub.
using ExportEngineClient = ::ipc::ExportEngine::Stub;

// The service's full name, as reflection lists it.
inline constexpr const char* kServiceName = "ipc.ExportEngine";

}  // namespace voq::pkg::ipc
