#pragma once
// Conversions between a tag bus value, the encoded record that the hub's cache keeps and the JSON
// record HubData. Free of state: any thread may call them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/pellix/dx/hub_data.h"
#include "corvane/pellix/dx/proto/pellix.pb.h"
#include "vartek/value.h"

namespace voq::corvane::pellix::dx {

// The encoded Tag of a bus value under a type code and time stamp; empty without a value, and
// also when the record cannot be encoded (a text that is not UTF-8, which proto3 refuses).
[[nodiscard]] std::string Serialize(std::string_view topic, const vartek::Value* value, std::uint16_t code,
                                    std::uint64_t ts);
// Fills the member of the encoded value that the type code selects; a code above 13 sets nothing.
void setValue(::pellix::pb::Value& encoded, const vartek::Value& value, std::uint32_t code);
// Fills DataType, Value and Exception of a HubData from an encoded Tag.
void GetValue(const ::pellix::pb::Tag& tag, HubData& data);
// A stored record read back into a HubData; nothing when it cannot be decoded or its topic has
// fewer than three parts.
[[nodiscard]] std::optional<HubData> ReadBack(std::string_view record);

// Bytes as lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string HexText(std::string_view bytes);

}  // namespace voq::corvane::pellix::dx
