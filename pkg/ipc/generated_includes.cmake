# protoc writes includes of its own outputs by bare file name ("msg.pb.h"). The package's headers
# are included by their path from the repository root everywhere else, so the generated files are
# rewritten to do the same; the descriptor keeps the bare name "msg.proto".
foreach(file msg.pb.h msg.pb.cc msg.grpc.pb.h msg.grpc.pb.cc)
  file(READ ${DIR}/${file} content)
  string(REPLACE "#include \"msg.pb.h\"" "#include \"pkg/ipc/msg.pb.h\"" content "${content}")
  string(REPLACE "#include \"msg.grpc.pb.h\"" "#include \"pkg/ipc/msg.grpc.pb.h\"" content "${content}")
  file(WRITE ${DIR}/${file} "${content}")
endforeach()
