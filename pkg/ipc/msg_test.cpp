// The IPC protocol's records: the generated descriptor, the wire round trip, the control words
// and the JSON form.
#include "pkg/ipc/msg.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "pkg/ipc/control.h"
#include "pkg/ipc/json.h"
#include "pkg/ipc/topic.h"

namespace voq::pkg::ipc {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::util::MessageDifferencer;

// Looks the protocol up by name in the pool of generated descriptors, so a renamed package, call
// or message in the schema fails here even where the C++ aliases would still compile.
TEST(Protocol, DescriptorIsMsgProtoInPackageIpc) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("msg.proto");
  // A fatal check, since the lines below dereference the pointer; the same holds for the other
  // ASSERT_NE lookups.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "ipc");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u) << "no file options";

  const auto* service = DescriptorPool::generated_pool()->FindServiceByName(kServiceName);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file(), file);
  struct Call {
    const char* name;
    const char* input;
    const char* output;
    // One flag stands for both directions: a call is either unary or streams both ways, and the
    // loop compares the flag with the client's and the server's side.
    bool streaming;
  };
  // Input is what the client sends. Monitor therefore looks reversed but is not: the client
  // streams MonitorResponse reports and the server streams MonitorRequest commands back.
  const std::vector<Call> calls = {
      {"UpdateState", "ipc.StateRequest", "ipc.StateReply", false},
      {"DirectCmd", "ipc.CmdReqest", "ipc.CmdReply", false},
      {"Desired", "ipc.DesiredRequest", "ipc.ReportedReply", true},
      {"Message", "ipc.MessageData", "ipc.MessageData", true},
      {"Monitor", "ipc.MonitorResponse", "ipc.MonitorRequest", true},
  };
  // The loop below finds the listed calls but would not notice an extra one; the count does. The
  // cast avoids comparing a signed with an unsigned number.
  ASSERT_EQ(service->method_count(), static_cast<int>(calls.size()));
  for (const auto& call : calls) {
    const auto* method = service->FindMethodByName(call.name);
    ASSERT_NE(method, nullptr) << call.name;
    EXPECT_EQ(method->input_type()->full_name(), call.input) << call.name;
    EXPECT_EQ(method->output_type()->full_name(), call.output) << call.name;
    EXPECT_EQ(method->client_streaming(), call.streaming) << call.name;
    EXPECT_EQ(method->server_streaming(), call.streaming) << call.name;
  }
}

// Pins each field's number, type and repetition, since peers find fields on the wire by number and
// not by name. Changing a row here means breaking compatibility with peers built from the earlier
// schema.
TEST(Protocol, FieldsNumbersAndTypes) {
  using T = FieldDescriptor::Type;
  struct Field {
    const char* message;
    const char* name;
    int number;
    T type;
    bool repeated;
  };
  // Rows of one message must stay next to each other: the loop counts them as a run and compares
  // the run's length with the message's field count. A field added to the schema needs its row
  // here.
  const std::vector<Field> fields = {
      {"ipc.MonitorItem", "Name", 1, T::TYPE_STRING, false},
      {"ipc.MonitorItem", "Type", 2, T::TYPE_STRING, false},
      {"ipc.MonitorItem", "Description", 3, T::TYPE_STRING, false},
      {"ipc.MonitorItem", "IntData", 4, T::TYPE_INT64, false},
      {"ipc.MonitorItem", "StringData", 5, T::TYPE_STRING, false},
      {"ipc.MonitorResponse", "Name", 1, T::TYPE_STRING, false},
      {"ipc.MonitorResponse", "Type", 2, T::TYPE_STRING, false},
      {"ipc.MonitorResponse", "Items", 3, T::TYPE_MESSAGE, true},
      {"ipc.MonitorRequest", "Command", 1, T::TYPE_ENUM, false},
      {"ipc.StateRequest", "Status", 1, T::TYPE_INT64, false},
      {"ipc.StateRequest", "Message", 2, T::TYPE_STRING, false},
      {"ipc.StateReply", "Status", 1, T::TYPE_ENUM, false},
      {"ipc.CmdReqest", "Name", 1, T::TYPE_STRING, false},
      {"ipc.CmdReqest", "Payload", 2, T::TYPE_STRING, false},
      {"ipc.CmdReply", "StateCode", 1, T::TYPE_INT64, false},
      {"ipc.CmdReply", "Payload", 2, T::TYPE_STRING, false},
      {"ipc.DesiredRequest", "Key", 1, T::TYPE_STRING, false},
      {"ipc.DesiredRequest", "Data", 2, T::TYPE_STRING, false},
      {"ipc.ReportedReply", "Data", 1, T::TYPE_STRING, false},
      {"ipc.MessageData", "Properties", 1, T::TYPE_MESSAGE, true},
      {"ipc.MessageData", "Topic", 2, T::TYPE_STRING, false},
      {"ipc.MessageData", "Data", 3, T::TYPE_STRING, false},
      {"ipc.MessageData", "Status", 4, T::TYPE_ENUM, false},
      {"ipc.MessageData", "MessageID", 5, T::TYPE_INT64, false},
      {"ipc.MessageData", "Created", 6, T::TYPE_INT64, false},
      {"ipc.MessageData", "Raw", 7, T::TYPE_BYTES, false},
      {"ipc.MessageData", "Receipt", 8, T::TYPE_INT64, false},
      {"ipc.MessageData", "RowID", 9, T::TYPE_INT64, false},
      {"ipc.MessageProperty", "key", 1, T::TYPE_STRING, false},
      {"ipc.MessageProperty", "value", 2, T::TYPE_STRING, false},
  };
  // The number of rows seen so far for the message named in current; an empty current means that
  // no run has begun.
  int per_message = 0;
  std::string current;
  for (const auto& field : fields) {
    const auto* message = DescriptorPool::generated_pool()->FindMessageTypeByName(field.message);
    ASSERT_NE(message, nullptr) << field.message;
    const auto* descriptor = message->FindFieldByName(field.name);
    ASSERT_NE(descriptor, nullptr) << field.message << "." << field.name;
    EXPECT_EQ(descriptor->number(), field.number) << field.message << "." << field.name;
    EXPECT_EQ(descriptor->type(), field.type) << field.message << "." << field.name;
    EXPECT_EQ(descriptor->is_repeated(), field.repeated) << field.message << "." << field.name;
    // A new message name ends the previous run. On the first MonitorResponse row, per_message is 5
    // and must equal MonitorItem's field count; it then restarts at 0 and the row itself makes it
    // 1.
    if (current != field.message) {
      if (!current.empty()) {
        EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(current)->field_count(), per_message)
            << current;
      }
      current = field.message;
      per_message = 0;
    }
    ++per_message;
  }
  // No row follows the last run to trigger the comparison in the loop, so MessageProperty's two
  // fields are counted here.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(current)->field_count(), per_message);

  // Nested enums with their text names.
  EXPECT_EQ(MonitorRequest::RequestType_Name(MonitorRequest::Start), "Start");
  EXPECT_EQ(MonitorRequest::RequestType_Name(MonitorRequest::Stop), "Stop");
  // The numbers are pinned besides the names because the wire and the JSON form carry an enum as
  // its number.
  EXPECT_EQ(static_cast<int>(MonitorRequest::Stop), 1);
  EXPECT_EQ(StateReply::ReplyType_Name(StateReply::OK), "OK");
  EXPECT_EQ(static_cast<int>(StateReply::FAILED), 1);
  EXPECT_EQ(MessageData::StateType_Name(MessageData::FAILED), "FAILED");
  EXPECT_EQ(static_cast<int>(MessageData::FAILED), 1);
}

// Serialises a record, parses it into a fresh one and compares the two field by field, which
// covers nested messages, enums, large and negative integers, and raw bytes.
TEST(Protocol, WireRoundTrip) {
  MessageData message;
  auto* property = message.add_properties();
  property->set_key("k");
  property->set_value("v");
  message.set_topic("voq/dev/sysmsg");
  message.set_data("{\"a\":1}");
  message.set_status(MessageData::FAILED);
  message.set_messageid(300000000000000001);
  message.set_created(1700000000123);
  // The length is given because the text starts with a zero byte; built from the bare literal, the
  // string would end there and be empty.
  message.set_raw(std::string("\x00\xff", 2));
  MessageData back;
  ASSERT_TRUE(back.ParseFromString(message.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(message, back));

  MonitorResponse report;
  report.set_name("voq-1");
  report.set_type("connection");
  auto* item = report.add_items();
  item->set_name("connection state");
  item->set_type("enumValue");
  item->set_stringdata("connected");
  // Sets both value fields of the item, as they are separate fields and not alternatives of a
  // oneof; the negative number checks that the sign survives.
  item->set_intdata(-3);
  MonitorResponse report_back;
  ASSERT_TRUE(report_back.ParseFromString(report.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(report, report_back));

  // Field 5 as a varint of -1 is the control marker as any peer encodes it.
  MessageData control;
  // The explicit length of 14 is three bytes for Data plus eleven for MessageID: a one-byte tag
  // and the ten bytes that a negative int64 takes as a varint.
  ASSERT_TRUE(control.ParseFromString(std::string("\x1a\x01x\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 14)));
  EXPECT_EQ(control.messageid(), -1);
  EXPECT_EQ(control.data(), "x");
}

TEST(ControlWords, BuildersAndTests) {
  using Build = MessageData (*)();
  using Check = bool (*)(const MessageData*);
  // Each row ties a builder to the test that must recognise its message and to the word that
  // travels in Data. The pointer types Build and Check pick the overloads, so the table goes
  // through the tests that take a pointer, while the calls further down pass the message itself.
  const std::vector<std::tuple<Build, Check, std::string>> words = {
      {RegisterReceiverRequest, IsRegisterReceiverRequest, "register-receiver"},
      {RegisterReceiverResponse, RegisterReceiverState, "register-ok"},
      {DeregisterReceiverRequest, IsDeregisterReceiverRequest, "deregister-receiver"},
      {DeregisterReceiverResponse, DeregisterReceiverState, "deregister-ok"},
      {TerminateRequest, IsTerminateRequest, "terminate-send"},
      {TerminateResponse, TerminateState, "terminate-ok"},
  };
  for (const auto& [build, test, word] : words) {
    const MessageData message = build();
    EXPECT_EQ(message.messageid(), -1) << word;
    EXPECT_EQ(message.data(), word);
    // Comparing with a message made from the bare word proves that the builder sets no further
    // field.
    MessageData only_those = ControlMessage(word);
    EXPECT_TRUE(MessageDifferencer::Equals(message, only_those)) << "nothing but MessageID and Data: " << word;
    EXPECT_EQ(message.ByteSizeLong(), only_those.ByteSizeLong());
    // Each test accepts its own word only.
    for (const auto& [other_build, other_test, other_word] : words) {
      // Runs the six tests on each of the six messages, so for each message one test must say yes
      // and five must say no. This catches two words mixed up, such as register-ok taken for
      // deregister-ok.
      EXPECT_EQ(other_test(&message), other_word == word) << other_word << " on " << word;
    }
    // A null pointer is a valid argument and means "not this word", so callers of the pointer form
    // need no check of their own.
    EXPECT_FALSE(test(nullptr)) << word;
  }

  MessageData message;
  // From here on the two conditions are tried apart: first the right word with different ids, then
  // a negative id with different words.
  message.set_messageid(-7);
  message.set_data("terminate-send");
  EXPECT_TRUE(IsTerminateRequest(message)) << "any negative id marks a control message";
  message.set_messageid(0);
  EXPECT_FALSE(IsTerminateRequest(message)) << "id 0 is an ordinary message";
  message.set_messageid(5);
  EXPECT_FALSE(IsTerminateRequest(message));
  message.set_messageid(-1);
  message.set_data("hello");
  // A negative id alone is not enough: with Data "hello" none of the six tests may accept the
  // message.
  for (const auto& [build, test, word] : words) EXPECT_FALSE(test(&message)) << word;
  message.set_data("Register-receiver");
  EXPECT_FALSE(IsRegisterReceiverRequest(message)) << "letter case counts";
  message.set_data("register-receiver ");
  EXPECT_FALSE(IsRegisterReceiverRequest(message)) << "the whole text counts";
}

TEST(ControlWords, ResponseString) {
  // A payload that is valid JSON is embedded as a value, not as a quoted string; one that does not
  // parse, like the bare word ok or the empty text, becomes null and the state is kept. Keys
  // inside the payload come out sorted, so b, a turns into a, b, while state stays ahead of
  // payload.
  const std::vector<std::tuple<int64_t, std::string, std::string>> cases = {
      {200, "ok", R"({"state":200,"payload":null})"},
      {200, R"({"a":1})", R"({"state":200,"payload":{"a":1}})"},
      {400, "", R"({"state":400,"payload":null})"},
      {200, R"({"b":[1,"x"],"a":true})", R"({"state":200,"payload":{"a":true,"b":[1,"x"]}})"},
      {202, R"("<done>")", R"({"state":202,"payload":"\u003cdone\u003e"})"},
      {200, "42", R"({"state":200,"payload":42})"},
  };
  for (const auto& [code, payload, expected] : cases) {
    CmdReply reply;
    reply.set_statecode(code);
    reply.set_payload(payload);
    EXPECT_EQ(ResponseString(reply), expected) << payload;
  }
}

TEST(JSONForm, MessageDataWriting) {
  MessageData message;
  message.set_messageid(5);
  message.set_data("x");
  message.set_raw(std::string("\x01\xfe", 2));
  // The order follows the field numbers and not the order of the setters: MessageID was set first
  // but comes after Data. Two raw bytes give three base64 characters and one pad.
  EXPECT_EQ(JSONText(ToJSON(message)), R"({"Data":"x","MessageID":5,"Raw":"Af4="})");

  MessageData empty;
  EXPECT_EQ(JSONText(ToJSON(empty)), "{}") << "zero and empty fields are left out, MessageID 0 too";

  MessageData full;
  // One property has just a key and the other just a value, so each must leave out its own empty
  // field while both keep their place in the list.
  auto* property = full.add_properties();
  property->set_key("k");
  full.add_properties()->set_value("v");
  full.set_topic("t<&>");
  full.set_data("d");
  full.set_status(MessageData::FAILED);
  full.set_messageid(-1);
  full.set_created(1700000000000);
  full.set_raw("abc");
  // The text is compared whole, which pins the key order, the escapes for <, > and &, the enum as
  // the number 1 and a negative id, which is written because it is not zero.
  EXPECT_EQ(JSONText(ToJSON(full)),
            R"({"Properties":[{"key":"k"},{"value":"v"}],"Topic":"t\u003c\u0026\u003e","Data":"d","Status":1,)"
            R"("MessageID":-1,"Created":1700000000000,"Raw":"YWJj"})");
  // A stored message keeps neither the route's receipt nor the row it was re-sent from.
  full.set_receipt(12);
  full.set_rowid(34);
  // Searching for bare digits works because neither 12 nor 34 occurs elsewhere in this text; a new
  // value above that contains them would make the check fail for the wrong reason.
  EXPECT_EQ(JSONText(ToJSON(full)).find("12"), std::string::npos);
  EXPECT_EQ(JSONText(ToJSON(full)).find("34"), std::string::npos);
}

// The connection answers for several of the route's messages in one word.
TEST(ControlWords, OneAnswerNamesSeveralReceipts) {
  const std::vector<std::int64_t> receipts = {7, 8, 120};
  // Published takes either a list of receipts or a single one, and ReceiptsOf reads both forms
  // back as a list, here in the order given.
  const auto answer = Published(receipts);
  EXPECT_TRUE(IsPublished(answer));
  EXPECT_TRUE(IsControlWord(answer));
  EXPECT_EQ(ReceiptsOf(answer), receipts);
  EXPECT_EQ(ReceiptsOf(Published(5)), std::vector<std::int64_t>{5});
  EXPECT_EQ(ReceiptsOf(NotPublished(6)), std::vector<std::int64_t>{6});
  auto odd = Published(9);
  odd.add_properties()->set_key("receipt");  // no number: ignored
  // A value that merely starts with a digit is no receipt either: "1x" must not be read as 1.
  // Receipt 9 is still found, so it does not depend on this property.
  odd.mutable_properties(0)->set_value("1x");
  EXPECT_EQ(ReceiptsOf(odd), std::vector<std::int64_t>{9});
}

TEST(JSONForm, MonitorWriting) {
  MonitorItem item;
  item.set_name("D2C message queue");
  item.set_type("integerValue");
  item.set_description("500");
  // IntData and StringData appear although they are 0 and empty, so a reader of the console form
  // finds both whatever the item's type is.
  EXPECT_EQ(JSONText(ToJSON(item)),
            R"({"Name":"D2C message queue","Type":"integerValue","Description":"500","IntData":0,"StringData":""})");

  MonitorResponse report;
  EXPECT_EQ(JSONText(ToJSON(report)), "{}");
  report.set_name("store");
  report.set_type("plugin");
  *report.add_items() = item;
  // An item with nothing set stays in the list and shows its two fixed fields, unlike the empty
  // report above, which is written as {}.
  report.add_items();
  EXPECT_EQ(JSONText(ToJSON(report)),
            R"({"Name":"store","Type":"plugin","Items":[{"Name":"D2C message queue","Type":"integerValue",)"
            R"("Description":"500","IntData":0,"StringData":""},{"IntData":0,"StringData":""}]})");
}

TEST(JSONForm, MessageDataReading) {
  // Mixes letter cases on both levels and adds two unknown keys. Topic2 holds a number, which
  // would be an error for Topic, so this also shows that keys are matched whole and that values of
  // unknown keys are not checked.
  auto message = ParseMessageData(
      R"({"messageid":7,"TOPIC":"t","data":"d","properties":[{"KEY":"k","Value":"v"},null],"Created":12,)"
      R"("status":1,"raw":"Af4=","unknown":{"x":[1]},"Topic2":3})");
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->messageid(), 7);
  EXPECT_EQ(message->topic(), "t");
  EXPECT_EQ(message->data(), "d");
  // The null in the array still takes a place: it becomes a property with no field set instead of
  // being dropped, so the size is 2.
  ASSERT_EQ(message->properties_size(), 2);
  EXPECT_EQ(message->properties(0).key(), "k");
  EXPECT_EQ(message->properties(0).value(), "v");
  EXPECT_EQ(message->properties(1).ByteSizeLong(), 0u);
  EXPECT_EQ(message->created(), 12);
  EXPECT_EQ(message->status(), MessageData::FAILED);
  EXPECT_EQ(message->raw(), std::string("\x01\xfe", 2));

  // Written and read back: the same record.
  MessageData full = *message;
  // An id of this size lies beyond 2^53, where a double no longer holds each integer; passed
  // through one it would lose its last digit, and the comparison below would fail.
  full.set_messageid(-300000000000000001);
  auto back = ParseMessageData(JSONText(ToJSON(full)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(MessageDifferencer::Equals(full, *back));

  // Starting from an empty message, null fields leave it empty and are no error, whatever kind the
  // field is; a bare null as the whole text is accepted likewise.
  auto nulls = ParseMessageData(R"({"Data":null,"MessageID":null,"Properties":null,"Raw":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->ByteSizeLong(), 0u);
  EXPECT_TRUE(ParseMessageData("null"));

  // Bad input is an error, never a crash.
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"Data":)",
      "[1]",
      R"("text")",
      R"({"MessageID":"5"})",
      R"({"MessageID":1.5})",
      R"({"MessageID":1e3})",
      R"({"MessageID":9223372036854775808})",
      R"({"Created":true})",
      R"({"Data":5})",
      R"({"Status":4294967296})",
      R"({"Raw":"Af4"})",
      R"({"Raw":"A=f4"})",
      R"({"Raw":"Af*="})",
      R"({"Raw":5})",
      R"({"Properties":{"key":"k"}})",
      R"({"Properties":[{"key":1}]})",
      R"({"Properties":[5]})",
  };
  // The less obvious rows: 1e3 is a whole number but written in floating-point form;
  // 9223372036854775808 is one above the largest int64; 4294967296 is 2^32, which would become 0
  // if it were cut to 32 bits; "Af4" lacks the padding that the accepted "Af4=" has.
  for (const auto& text : bad) {
    EXPECT_FALSE(ParseMessageData(text)) << text;
  }
  // Error texts are compared whole, so their wording counts as part of the behaviour: the message
  // names the JSON kind found, the record and field, and the type expected.
  EXPECT_EQ(ParseMessageData(R"({"MessageID":"5"})").error().message(),
            "json: cannot unmarshal string into Go struct field MessageData.MessageID of type int64");
  EXPECT_EQ(ParseMessageData("").error().message(), "unexpected end of JSON input");
}

TEST(JSONForm, MonitorReading) {
  MonitorResponse report;
  report.set_name("voq-1");
  report.set_type("connection");
  auto* item = report.add_items();
  item->set_name("connection state");
  item->set_type("enumValue");
  item->set_stringdata("connected");
  item->set_intdata(3);
  // The second report is empty and is written as {}; it must come back as a report of its own, so
  // that the list keeps its length.
  nlohmann::ordered_json list = nlohmann::ordered_json::array({ToJSON(report), ToJSON(MonitorResponse())});
  auto back = ParseMonitorResponses(JSONText(list));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals((*back)[0], report));
  EXPECT_EQ((*back)[1].ByteSizeLong(), 0u);

  // Key matching ignores case in the nested items too, and the unknown key x inside an item is
  // skipped.
  auto lower = ParseMonitorResponses(R"([{"name":"n","items":[{"intdata":4,"stringdata":"s","x":1}]}])");
  ASSERT_TRUE(lower);
  EXPECT_EQ((*lower)[0].items(0).intdata(), 4);
  EXPECT_EQ((*lower)[0].items(0).stringdata(), "s");

  // An empty array is a success with no reports. The lines after it are failures: a report not
  // wrapped in an array, a wrong kind deep inside one item, which fails the whole call, and text
  // that breaks off.
  EXPECT_TRUE(ParseMonitorResponses("[]") && ParseMonitorResponses("[]")->empty());
  EXPECT_FALSE(ParseMonitorResponses(R"({"Name":"n"})"));
  EXPECT_FALSE(ParseMonitorResponses(R"([{"Items":[{"IntData":"1"}]}])"));
  EXPECT_FALSE(ParseMonitorResponses("[{"));
}

TEST(JSONForm, Base64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="},
  };
  // The rows run through the padding cases: one byte left over gives two pads, two bytes give one,
  // and three give none. The text with + and / tells the standard alphabet from the URL-safe one.
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
  // Line breaks inside the text are skipped, so base64 wrapped into lines decodes as well.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
  // In turn: padding missing, a lone character that cannot make up a byte, data after the padding,
  // a character of the URL-safe alphabet, and padding at the front.
  for (const char* bad : {"Zg", "Z===", "Zg==Zg==", "Zm9v-A==", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

// Topic names as MQTT 3.1.1 defines them (sections 1.5.3 and 4.7): what a broker or an MQTT client
// refuses to publish is named; what the protocol allows passes.
TEST(PublishTopic, WhatMQTTAllowsAndRefuses) {
  // Each row pairs a topic with a piece of the expected error, so a topic refused for the wrong
  // reason fails too. The topic holding a zero byte needs its explicit length, or the string would
  // end before that byte.
  const std::vector<std::pair<std::string, const char*>> refused = {
      {"", "empty"},
      {"sport/tennis/+", "wildcard"},
      {"sport/+/player1", "wildcard"},
      {"sport/#", "wildcard"},
      {"#", "wildcard"},
      {std::string("a\0b", 3), "U+0000"},
      {"a\x1F", "control character"},
      {"a\x7F", "control character"},
      {"a\xC2\x9F", "control character"},
      {"a\xEF\xBF\xBE", "non-character"},
      {"a\xF4\x8F\xBF\xBF", "non-character"},
      {"a\xEF\xB7\x90", "non-character"},
      {"a\xED\xA0\x80", "UTF-8"},
      {"a\xC0\xAF", "UTF-8"},
      {"a\xE0\x80\xAF", "UTF-8"},
      {"a\xF4\x90\x80\x80", "UTF-8"},
      {"a\xFF", "UTF-8"},
      {"a\x80", "UTF-8"},
      {"a\xE2\x82", "UTF-8"},
      {std::string(65536, 'a'), "65535"},
  };
  for (const auto& [topic, why] : refused) {
    const auto error = PublishTopicError(topic);
    // Fatal because the next line dereferences the error. The topic is cut to 40 bytes so that a
    // failure on the 65,536-byte row does not flood the output.
    ASSERT_TRUE(error) << topic.substr(0, 40);
    EXPECT_NE(error->find(why), std::string::npos) << *error;
  }
  // One topic is split into two literals because a hex escape takes in the hex digits that follow
  // it, and the letter b is one.
  for (const std::string topic :
       {"sport/tennis/player1", "/finance", "sport/tennis/player1/ranking", "/", " ", "sport/ tennis",
        "a\xC2\xA0"
        "b",
        "\xE6\xB8\xA9\xE5\xBA\xA6", "\xF0\x9F\x8C\xA1", "a\xEF\xBF\xBD"}) {
    // An empty result means that the topic may be published; value_or keeps the failure text
    // printable in that case.
    EXPECT_FALSE(PublishTopicError(topic)) << topic << ": " << PublishTopicError(topic).value_or("");
  }
  // The bound is inclusive: 65,535 bytes pass, while the table above has 65,536 refused.
  EXPECT_FALSE(PublishTopicError(std::string(65535, 'a')));
  // The bound counts bytes, not characters: 21,845 three-byte characters fill it.
  std::string wide;
  // 21,845 times 3 bytes is exactly 65,535, so the wide topic passes and one more byte makes it
  // too long.
  for (int i = 0; i < 21845; ++i) wide += "\xE6\xB8\xA9";
  EXPECT_FALSE(PublishTopicError(wide));
  EXPECT_TRUE(PublishTopicError(wide + "a"));
}

// Every word of the agent's is one; the same texts with an id of zero or more are not.
TEST(ControlWords, AllOfThemAreKnownAsControlWords) {
  // Adds three words that the table of builders above does not cover: deregister-connection,
  // sent-check and sent-ok.
  for (const char* word : {"register-receiver", "register-ok", "deregister-receiver", "deregister-ok", "terminate-send",
                           "terminate-ok", "deregister-connection", "sent-check", "sent-ok"}) {
    MessageData message = ControlMessage(word);
    EXPECT_TRUE(IsControlWord(message)) << word;
    // The text stays the same and just the id changes, so an ordinary message whose Data happens
    // to be such a word is not taken for one.
    message.set_messageid(0);
    EXPECT_FALSE(IsControlWord(message)) << word;
  }
  // A trailing space makes it another text: the word must match in full, as in the single tests.
  MessageData other = ControlMessage("sent-ok ");
  EXPECT_FALSE(IsControlWord(other));
  // The number given to SentCheck travels in Created, and SentOK carries its own the same way, so
  // an answer can be matched to its check.
  const auto mark = SentCheck(42);
  EXPECT_TRUE(IsSentCheck(mark));
  EXPECT_EQ(mark.created(), 42);
  EXPECT_TRUE(IsSentOK(SentOK(42)));
  EXPECT_EQ(SentOK(42).created(), 42);
}

}  // namespace
}  // namespace voq::pkg::ipc
