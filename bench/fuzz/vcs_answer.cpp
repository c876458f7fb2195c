// Answers of the VCS service through the client's pre-parse check (`sdk::decode_response`).
//
// Input: one byte that picks the answer type (the output of one of the service's methods),
// then the answer's bytes. Properties: what libprotobuf refuses, the check refuses first (with
// the codec's text); an accepted answer passes the id rules as decoded
// (`check_ids`) and, written out again by libprotobuf, is accepted again and writes the same.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sdk/wire_check.hpp"
#include "tolv/vcs/vcs.pb.h"

namespace tolv::fuzz {
namespace {

namespace pb = google::protobuf;

// The answer types, in the order the service lists its methods.
const std::vector<const pb::Descriptor*>& answer_types() {
  static const std::vector<const pb::Descriptor*> types = [] {
    std::vector<const pb::Descriptor*> out;
    const pb::ServiceDescriptor* service =
        sdk::wire_descriptor<vcs::GetChangeResponse>().file()->FindServiceByName("VCSService");
    for (int i = 0; i < service->method_count(); ++i) {
      out.push_back(service->method(i)->output_type());
    }
    return out;
  }();
  return types;
}

// libprotobuf writes map entries in an order of its choosing unless asked for a fixed one.
std::string written_form(const pb::Message& m) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

// The generated messages are lite (no reflection): answers are built as dynamic messages of
// the client's own descriptors, which decode and encode the same.
std::unique_ptr<pb::Message> new_message(const pb::Descriptor* type) {
  static pb::DynamicMessageFactory* factory = new pb::DynamicMessageFactory();
  return std::unique_ptr<pb::Message>(factory->GetPrototype(type)->New());
}

// Sets every field of `m` to a plausible value: ids of their exact length, two elements in
// repeated fields and maps, nested messages down to `depth`.
void fill(pb::Message& m, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const std::string& name = d->name();
  const std::size_t id_length = name == "CommitId" ? 20 : name == "ChangeId" ? 16 : 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      using T = pb::FieldDescriptor;
      const std::string text = id_length ? std::string(id_length, static_cast<char>(0x11 * (k + 1)))
                                         : "v" + std::to_string(k);
      switch (f->cpp_type()) {
        case T::CPPTYPE_MESSAGE:
          if (depth > 0) {
            fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth - 1);
          }
          break;
        case T::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(&m, f, text) : r->SetString(&m, f, text);
          break;
        case T::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case T::CPPTYPE_ENUM: {
          const pb::EnumDescriptor* e = f->enum_type();
          const auto* v = e->value(e->value_count() - 1);
          f->is_repeated() ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
          break;
        }
        case T::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(&m, f, -3) : r->SetInt32(&m, f, -3);
          break;
        case T::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(&m, f, 1700000000) : r->SetInt64(&m, f, 1700000000);
          break;
        case T::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(&m, f, 420) : r->SetUInt32(&m, f, 420);
          break;
        case T::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(&m, f, 1u << 20) : r->SetUInt64(&m, f, 1u << 20);
          break;
        case T::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(&m, f, 0.5) : r->SetDouble(&m, f, 0.5);
          break;
        case T::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(&m, f, 0.5f) : r->SetFloat(&m, f, 0.5f);
          break;
      }
    }
  }
}

bool has_long_varint(std::string_view bytes) {
  int run = 0;
  for (unsigned char c : bytes) {
    run = (c & 0x80) ? run + 1 : 0;
    if (run >= 5) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  const auto& types = answer_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    for (int depth : {0, 1, 3}) {
      auto m = new_message(types[i]);
      fill(*m, depth);
      out.push_back(static_cast<char>(i) + m->SerializeAsString());
    }
  }
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  if (size == 0) return 0;
  const auto& types = answer_types();
  const pb::Descriptor* type = types[data[0] % types.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto answer = new_message(type);
  auto decoded = sdk::decode_response(bytes, *answer);
  if (!decoded) {
    // The check is meant to refuse everything libprotobuf would, with the codec's own text;
    // except keys written with more than five bytes, which the codec reads and libprotobuf
    // refuses (skipped here wherever five bytes in a row could continue a varint).
    check(decoded.error().description() != "unparseable message" || has_long_varint(bytes),
          "the pre-parse check passes what libprotobuf refuses");
    (void)decoded.error().to_string();
    return 0;
  }
  check(sdk::check_ids(*answer).has_value(), "an accepted answer keeps the id rules");
  const std::string written = written_form(*answer);
  auto again = new_message(type);
  auto redecoded = sdk::decode_response(written, *again);
  if (!redecoded)
    fail("an accepted answer written out again is refused: " + redecoded.error().to_string());
  check(written_form(*again) == written, "an accepted answer is written the same again");
  return 0;
}
