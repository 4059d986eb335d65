# protoc includes its own header by bare file name; everywhere else headers are included by their
# path from the repository root, so the generated source is rewritten to do the same.
file(READ ${DIR}/pellix.pb.cc content)
string(REPLACE "#include \"pellix.pb.h\"" "#include \"corvane/pellix/dx/proto/pellix.pb.h\"" content "${content}")
file(WRITE ${DIR}/pellix.pb.cc "${content}")
