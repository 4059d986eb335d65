/*
 * Turns HubData records into JSON text and back through the model's writer and reader. The list
 * form joins the texts of the single-record form, so both write a record the same way. Decoding
 * stops at the first text member or time stamp that fails and returns that error.
 */
#include "corvane/pellix/dx/hub_data.h"

#include <vector>

#include "corvane/pellix/model/json_object.h"

namespace voq::corvane::pellix::dx {

std::string ToJSON(const HubData& data) {
  model::ObjectWriter writer;
  writer.Text("prvdName", data.Module)
      .Text("srcName", data.Source)
      .Text("tagName", data.Name)
      .Unsigned("ts", data.AtMs);
  if (!data.Unit.empty()) writer.Text("dataUnit", data.Unit);
  writer.Text("dataType", data.DataType).Value("dataValue", data.Value);
  if (!data.Exception.is_null()) writer.Value("exception", data.Exception);
  return writer.Finish();
}

std::string ToJSON(const std::vector<HubData>& list) {
  std::string out = "[";
  for (const auto& data : list) {
    // Until a record is added, out holds only the bracket, so the size tells whether a comma is
    // due; an empty list gives [].
    if (out.size() > 1) out += ',';
    out += ToJSON(data);
  }
  out += ']';
  return out;
}

Result<HubData> DecodeHubData(const model::JsonValue& json) {
  if (auto object = model::ExpectObject(json, "dx.HubData"); !object) return std::unexpected(object.error());
  HubData data;
  // A value that ExpectObject accepts although it is not an object gives a default record, with
  // empty texts and a time of 0.
  if (!json.is_object()) return data;
  const model::ObjectReader reader(json, "HubData");
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"prvdName", &data.Module},
                                   {"srcName", &data.Source},
                                   {"tagName", &data.Name},
                                   {"dataUnit", &data.Unit},
                                   {"dataType", &data.DataType}}) {
    if (auto read = reader.Text(key, *field); !read) return std::unexpected(read.error());
  }
  if (auto read = reader.Unsigned("ts", data.AtMs, 64); !read) return std::unexpected(read.error());
  reader.Any("dataValue", data.Value);
  reader.Any("exception", data.Exception);
  return data;
}

}  // namespace voq::corvane::pellix::dx
