/*
 * Serves the tag catalogue over HTTP: Index ties each route to a handler, and the handlers turn
 * requests into calls on the shared providers and the results into JSON replies. Reading and
 * writing one tag take its names from the path and shape the outcome through AccessReply, whereas
 * the registration handlers hand the raw body on. The full list is the one reply assembled here,
 * by joining, filtering, sorting and cutting out a page. The handlers themselves keep nothing
 * between requests.
 */
#include "corvane/pellix/api/basic/basic.h"

#include "corvane/pellix/api/basic/tag_list.h"
#include "corvane/pellix/model/json_value.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::api::basic {
namespace {

using helper::Reply;
using helper::RequestData;
using helper::Resp;
using model::JsonValue;

constexpr std::string_view kEmptyNames = "invalid input, err: provider, source or tag name is empty";

using helper::Message;

Reply Refused(const Error& error) {
  return Message(400, "invalid input, err: " + error.message());
}

// The reply of a direct read or write: a missing tag is 404, any other failure 400.
Reply AccessReply(const providers::DirectResult& result) {
  if (result.error) {
    if (*result.error == model::ErrTagNotExist) return Message(404, result.error->message());
    return Refused(*result.error);
  }
  // The bytes must still hold a JSON object, so an access that succeeded can end as a 400 here.
  return respRaw(result.bytes.value_or(""));
}

struct PathNames {
  std::string provider;
  std::string source;
  std::string tag;
  [[nodiscard]] bool complete() const { return !provider.empty() && !source.empty() && !tag.empty(); }
};

// A parameter the route does not carry becomes an empty text, which complete() then rejects in the
// same way as one given empty.
PathNames Names(const RequestData& request) {
  const auto param = [&](const char* name) {
    const auto found = request.Param.find(name);
    return found == request.Param.end() ? std::string() : found->second;
  };
  return PathNames{param("provider"), param("source"), param("tag")};
}

}  // namespace

Reply respRaw(std::string_view bytes) {
  auto document = JsonValue::ParseFirst(bytes);
  if (!document) return Message(400, document.error().message());
  if (!document->is_object()) {
    return Message(
        400, voq::internal::gofmt::Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                           document->kind_name()));
  }
  return Reply{200, std::move(*document)};
}

std::shared_ptr<Basic> Basic::New(vartek::Tagf* tag, voq::internal::task::ContextPtr context) {
  return std::make_shared<Basic>(providers::Providers::New(tag, std::move(context)));
}

void Basic::Index(helper::CoreRouteBase& route) {
  // The bound handlers hold a plain pointer to this module, so it must outlive every call the
  // route makes to them.
  const auto bind = [this](Reply (Basic::*handler)(RequestData&)) {
    return [this, handler](RequestData& request) { return (this->*handler)(request); };
  };
  // A registration names a service, its providers and methods; every other body here is one
  // value or less.
  route.SetBodyLimit(voq::internal::web::kSmallBody);
  route.SetEndpointHandler(helper::MethodGet, "_/tags/devdb", bind(&Basic::GetSystemTag));
  route.SetEndpointHandler(helper::MethodGet, "_/tags/prtcl", bind(&Basic::GetProtocolTagList));
  route.SetEndpointHandler(helper::MethodPost, "tags/prtcl/update", bind(&Basic::PostRegistration));
  route.SetEndpointHandler(helper::MethodDelete, "tags/prtcl/update", bind(&Basic::DelRegistration));
  route.SetEndpointHandler(helper::MethodPut, "tags/prtcl/update", bind(&Basic::PutUpdateEvent));
  route.SetEndpointHandler(helper::MethodGet, "tags/access/:provider/:source/:tag", bind(&Basic::ReadTag));
  route.SetEndpointHandler(helper::MethodPut, "tags/access/:provider/:source/:tag", bind(&Basic::WriteTag));
  route.SetEndpointHandler(helper::MethodGet, "tags/list", bind(&Basic::GetAllTag));
  route.SetEndpointHandler(helper::MethodGet, "tags/providers", bind(&Basic::GetProviders));
}

Reply Basic::GetSystemTag(RequestData& /*request*/) {
  return Reply{200, helper::RespBody(providers_->GetTagList(providers::kProviderSystem))};
}

Reply Basic::GetProtocolTagList(RequestData& /*request*/) {
  return Reply{200, helper::RespBody(providers_->GetTagList(providers::kSelectorProtocol))};
}

Reply Basic::PostRegistration(RequestData& request) {
  if (auto registered = providers_->Register(request.Body); !registered) {
    return Message(400, registered.error().message());
  }
  // Success echoes the request's body back as the reply's data; nothing from the providers is
  // added.
  return Reply{200, helper::RespBody(helper::Bytes{request.Body})};
}

Reply Basic::DelRegistration(RequestData& request) {
  if (auto removed = providers_->Unregister(request.Body); !removed) return Message(400, removed.error().message());
  return Reply{200, helper::RespBody(helper::Bytes{request.Body})};
}

Reply Basic::PutUpdateEvent(RequestData& request) {
  const auto result = providers_->UpdateEvent(request.Body);
  // Every failure is a 400 with the bare message, a missing tag included; the 404 of AccessReply
  // applies only to direct access.
  if (result.error) return Message(400, result.error->message());
  return respRaw(result.bytes.value_or(""));
}

Reply Basic::ReadTag(RequestData& request) {
  const PathNames names = Names(request);
  if (!names.complete()) return Message(400, std::string(kEmptyNames));
  model::AccessData data;
  // The names are the only fields filled in for a read; the rest of the access data keeps its
  // defaults.
  data.Prvd = names.provider;
  data.Source = names.source;
  data.Tag = names.tag;
  return AccessReply(providers_->ReadTag(data));
}

Reply Basic::WriteTag(RequestData& request) {
  const PathNames names = Names(request);
  if (!names.complete()) return Message(400, std::string(kEmptyNames));
  auto document = JsonValue::ParseFirst(request.Body);
  if (!document) return Refused(document.error());
  auto data = model::DecodeAccessData(*document);
  if (!data) return Refused(data.error());
  // The path decides which tag is written: names decoded from the body are overwritten, so a body
  // that names another tag cannot redirect the write.
  data->Prvd = names.provider;
  data->Source = names.source;
  data->Tag = names.tag;
  return AccessReply(providers_->WriteTag(*data));
}

Reply Basic::GetAllTag(RequestData& request) {
  // The query is checked first, so a bad filter is refused before any list is fetched.
  auto filter = BindFilter(request.Query);
  if (!filter) return Message(400, filter.error().message());
  std::vector<model::Tag> tags = providers_->GetTagList(providers::kProviderSystem);
  // The protocol and virtual tags are appended to the system ones, so filter, order and page apply
  // across all three lists together.
  for (const auto name : {providers::kSelectorProtocol, providers::kProviderVirtual}) {
    auto more = providers_->GetTagList(name);
    tags.insert(tags.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  tags = classify(std::move(tags), *filter);
  sort(tags, *filter);

  // Counted after filtering but before paging: if 25 tags pass the filter and the page holds 10 of
  // them, total is 25 and count is 10.
  const auto total = static_cast<std::int64_t>(tags.size());
  const auto [first, last] = page(tags.size(), *filter);
  // The range is used unchecked, so page must return first <= last <= tags.size(). The tags are
  // moved out, which leaves those elements of the full list unusable afterwards.
  std::vector<model::Tag> shown(std::make_move_iterator(tags.begin() + static_cast<std::ptrdiff_t>(first)),
                                std::make_move_iterator(tags.begin() + static_cast<std::ptrdiff_t>(last)));
  // Taken before shown is moved into the reply, after which its size can no longer be relied on.
  const auto count = static_cast<std::int64_t>(shown.size());
  return Reply{200, Resp{{"count", count},
                         {"data", std::move(shown)},
                         {"limit", filter->Limit},
                         {"offset", filter->Offset},
                         {"total", total}}};
}

Reply Basic::GetProviders(RequestData& /*request*/) {
  return Reply{200, helper::RespBody(providers_->GetProviders())};
}

}  // namespace voq::corvane::pellix::api::basic
