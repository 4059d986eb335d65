// grpcreflect TARGET: lists the services that a gRPC server offers through its reflection service,
// one name a line. It speaks the reflection protocol with the reflection messages alone (no
// generated stub of ours), as any outside client would.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <iostream>
#include <memory>

// Exits with 2 for a wrong argument count or missing message types, 1 when the server gives no
// answer, and 0 once the names are printed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: grpcreflect TARGET (for example unix:/run/ovx/voqclient/remotectrl.sock)\n";
    return 2;
  }
  using google::protobuf::Message;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The types are looked up by name at run time, so the program builds without their headers. The
  // lookup gives null when their descriptors are not linked into the program.
  const auto* request_type = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest");
  const auto* response_type = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionResponse");
  if (request_type == nullptr || response_type == nullptr) {
    std::cerr << "grpcreflect: the reflection messages are not linked in\n";
    return 2;
  }
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  grpc::ClientContext call;
  // The deadline spans the whole call, so an unreachable or silent server ends the program's wait
  // after ten seconds.
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Without a stub, the method's full name and its streaming kind are given by hand. Both must
  // agree with the server's service definition.
  const grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                         grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> stream(
      grpc::internal::ClientReaderWriterFactory<Message, Message>::Create(channel.get(), method, &call));

  std::unique_ptr<Message> request(factory->GetPrototype(request_type)->New());
  // Setting this field is what selects the kind of request, since it is one of the alternatives of
  // a oneof.
  request->GetReflection()->SetString(request.get(), request_type->FindFieldByName("list_services"), "");
  std::unique_ptr<Message> response(factory->GetPrototype(response_type)->New());
  // Write can succeed although the server never replies, so the read is tested too. Finish then
  // supplies the reason for the failure.
  if (!stream->Write(*request) || !stream->Read(response.get())) {
    std::cerr << "grpcreflect: no answer: " << stream->Finish().error_message() << "\n";
    return 1;
  }
  const auto& list =
      response->GetReflection()->GetMessage(*response, response_type->FindFieldByName("list_services_response"));
  // The fields are reached through descriptors because the static type is only Message. The
  // descriptor comes from the message itself, so it fits the reflection calls in the loop.
  const auto* services = list.GetDescriptor()->FindFieldByName("service");
  for (int i = 0; i < list.GetReflection()->FieldSize(list, services); ++i) {
    const auto& service = list.GetReflection()->GetRepeatedMessage(list, services, i);
    std::cout << service.GetReflection()->GetString(service, service.GetDescriptor()->FindFieldByName("name")) << "\n";
  }
  // Closing the sending side tells the server that no more requests follow, so it can end the
  // stream and Finish can return.
  stream->WritesDone();
  (void)stream->Finish();
  return 0;
}
