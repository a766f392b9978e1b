/*
 * Checks the scanner, the pair reader, the field writer and the snappy decoder against hand-built
 * bytes with exact results or error texts, and against the protobuf and snappy libraries. For
 * protobuf the comparison runs both ways: the library's output is scanned here, and fields written
 * here are parsed by the library. For snappy only decompression is compared. The fixture builds
 * its message type in SetUp, before each test that uses it. Random inputs come from fixed seeds,
 * so a failing run can be repeated.
 */
#include "td-alloy/proto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <snappy.h>

#include "testing/result_matchers.hpp"

namespace td::alloy {
namespace {

using td::testing::IsErrWith;
using td::testing::IsOk;
using td::testing::IsOkAnd;

// Takes ints so that zero bytes and values above 0x7F can be listed directly; a C string would end
// at the first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(ProtoCodec, Varints) {
  struct Case {
    std::string input;
    td::Result<std::uint64_t, std::string> want;
    std::size_t end;
  };
  // Nine continuation bytes carry 63 set bits, so a tenth byte of 0x01 completes UINT64_MAX, while
  // a tenth 0xFF still asks for more and is refused.
  const std::string nine_ff(9, '\xff');
  // In the second row 0xAC gives 44 and 0x02 gives 2 << 7, together 300; the trailing 0x55 must
  // stay unread, hence the end at 2.
  const Case cases[] = {
      {bytes({0x00}), 0u, 1},
      {bytes({0xAC, 0x02, 0x55}), 300u, 2},
      {nine_ff + bytes({0x01}), UINT64_MAX, 10},
      {nine_ff + bytes({0x7F}), UINT64_MAX, 10},  // bits above 63 are dropped
      {std::string(10, '\xff') + bytes({0x01}), std::unexpected(std::string("varint too long")), 0},
      {bytes({0x80, 0x80}), std::unexpected(std::string("truncated varint")), 0},
      {"", std::unexpected(std::string("truncated varint")), 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto got = read_proto_varint(c.input, pos);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.input);
    // The end position is compared on success only, so the 0 in the failing rows is not looked at.
    if (got) {
      EXPECT_EQ(pos, c.end);
    }
  }
}

TEST(ProtoCodec, ScansMessagesAndRefusesBrokenOnes) {
  auto one = decode_collector_proto_message(bytes({0x0A, 0x03, 'a', 'b', 'c'}));
  ASSERT_THAT(one, IsOk());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].number, 1u);
  EXPECT_EQ((*one)[0].kind, ProtoWireKind::Bytes);
  EXPECT_EQ((*one)[0].bytes, "abc");
  EXPECT_THAT(decode_collector_proto_message(""), IsOkAnd(std::vector<ProtoField>{}));
  // The payload is borrowed, not copied.
  const std::string input = bytes({0x12, 0x02, 'h', 'i'});
  auto borrowed = decode_collector_proto_message(input);
  ASSERT_THAT(borrowed, IsOk());
  EXPECT_EQ((*borrowed)[0].bytes.data(), input.data() + 2);

  struct Bad {
    std::string input;
    std::string error;
  };
  // Keys 0x0B, 0x0C, 0x0E and 0x0F are field 1 with types 3, 4, 6 and 7, which the scanner
  // refuses. The ten-byte length is UINT64_MAX and trips the overflow check, since pos is then 11;
  // a length of 4294967295 gets past it where size_t has 64 bits and fails the bounds test. In the
  // last row a good field precedes the bad key, and the scan still fails as a whole.
  const Bad bad[] = {
      {bytes({0x0B}), "wire type 3"},
      {bytes({0x0C}), "wire type 4"},
      {bytes({0x0E}), "wire type 6"},
      {bytes({0x0F}), "wire type 7"},
      {bytes({0x09, 1, 2, 3, 4}), "truncated fixed64"},
      {bytes({0x0D, 1, 2, 3}), "truncated fixed32"},
      {bytes({0x0A, 0x05, 'a', 'b'}), "truncated field"},
      {bytes({0x0A}), "truncated varint"},
      {bytes({0x08}), "truncated varint"},
      {bytes({0x0A}) + std::string(9, '\xff') + bytes({0x01}), "length overflow"},
      {bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "truncated field"},
      {bytes({0x08, 0x01, 0x0B}), "wire type 3"},
  };
  for (const auto& c : bad) {
    EXPECT_THAT(decode_collector_proto_message(c.input), IsErrWith(c.error))
        << ::testing::PrintToString(c.input);
  }
}

TEST(ProtoCodec, FieldNumbersKeepTheLow32BitsOfTheShiftedKey) {
  std::string key;
  // Encodes the key by hand, since write_varint is local to proto.cpp. The key is (2^32 + 7) << 3
  // with type 0 and takes six bytes; the scanner's cast to 32 bits leaves 7.
  for (std::uint64_t v = (((1ull << 32) + 7) << 3) | 0; true; v >>= 7) {
    if (v < 0x80) {
      key += static_cast<char>(v);
      break;
    }
    key += static_cast<char>((v & 0x7f) | 0x80);
  }
  auto fields = decode_collector_proto_message(key + bytes({0x2A, 0x00, 0x00}));
  ASSERT_THAT(fields, IsOk());
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].number, 7u);
  EXPECT_EQ((*fields)[0].value, 42u);
  EXPECT_EQ((*fields)[1].number, 0u);  // field number 0 is read, not refused
}

// Random bytes never make the readers fail other than with their texts.
TEST(ProtoCodec, ArbitraryInputFailsCleanly) {
  std::mt19937 random(1234);
  // A new error text in the scanner has to be added here as well, or random input that reaches it
  // fails the test.
  const std::set<std::string> proto_errors = {
      "truncated varint", "varint too long", "truncated fixed64", "truncated fixed32",
      "length overflow",  "truncated field", "wire type 3",       "wire type 4",
      "wire type 6",      "wire type 7"};
  const std::set<std::string> snappy_errors = {
      "truncated varint",    "varint too long", "truncated snappy block",
      "invalid snappy copy", "snappy length mismatch"};
  for (int i = 0; i < 20000; ++i) {
    std::string input(random() % 48, '\0');
    for (auto& c : input) c = static_cast<char>(random());
    if (auto fields = decode_collector_proto_message(input); !fields) {
      EXPECT_TRUE(proto_errors.contains(fields.error())) << fields.error();
    }
    // The size error contains the declared number, so it is matched by its start and the others by
    // their full text.
    if (auto out = decode_snappy_block(input); !out) {
      EXPECT_TRUE(snappy_errors.contains(out.error()) || out.error().starts_with("decoded size "))
          << out.error();
    }
  }
}

TEST(ProtoCodec, StringsAndPairs) {
  // Field 1 occurs twice and 'b' wins; field 3, a varint under key 0x18, is scanned but ignored.
  EXPECT_THAT(decode_proto_string_pair(bytes({0x0A, 1, 'a', 0x12, 1, 'x', 0x0A, 1, 'b', 0x18, 5})),
              IsOkAnd(std::pair<std::string, std::string>("b", "x")));
  EXPECT_THAT(decode_proto_string_pair(bytes({0x0A, 1, 'k'})),
              IsOkAnd(std::pair<std::string, std::string>("k", "")));
  // Key 0x10 is field 2 as a varint, so the scan succeeds and reading the field as a text fails.
  EXPECT_THAT(decode_proto_string_pair(bytes({0x0A, 1, 'k', 0x10, 1})),
              IsErrWith(std::string("expected a string")));
  EXPECT_THAT(decode_proto_string_pair(bytes({0x12, 1, 0xFF})),
              IsErrWith(std::string("string is not UTF-8")));
  EXPECT_THAT(decode_proto_string_pair(bytes({0x12, 4, 'a'})),
              IsErrWith(std::string("truncated field")));
  // Only the last occurrence of each is read: an earlier one that is no
  // text, or no UTF-8, is passed over.
  EXPECT_THAT(decode_proto_string_pair(bytes({0x08, 7, 0x12, 1, 0xFF, 0x0A, 1, 'k', 0x12, 1, 'v'})),
              IsOkAnd(std::pair<std::string, std::string>("k", "v")));
  // The earlier valid 'v' does not help: the last field 2 is a varint, and that one is read.
  EXPECT_THAT(decode_proto_string_pair(bytes({0x0A, 1, 'k', 0x12, 1, 'v', 0x10, 1})),
              IsErrWith(std::string("expected a string")));
}

TEST(ProtoCodec, WritesBytesFields) {
  std::string out;
  write_proto_bytes_field(out, 1, "");
  EXPECT_EQ(out, "");
  const std::string text(200, 'z');
  write_proto_bytes_field(out, 2, text);
  // The key is 2 << 3 | 2 = 0x12. Length 200 needs two bytes: its low seven bits, 72, with 0x80
  // set give 0xC8, and 200 >> 7 gives 0x01.
  EXPECT_EQ(out, bytes({0x12, 0xC8, 0x01}) + text);
  out.clear();
  // This is the largest field number protobuf allows; its key 0xFFFFFFFA fills 32 bits and takes
  // five bytes.
  write_proto_bytes_field(out, 0x1FFFFFFF, "a");
  EXPECT_EQ(out, bytes({0xFA, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 'a'}));
}

// A message type built at run time, so that the reference library encodes
// without generated code: every wire type, a repeated field and a map.
class ReferenceMessages : public ::testing::Test {
 protected:
  // Describes the message in memory as a .proto file would and lets the pool turn that into a
  // descriptor. Each test gets a new fixture object, and so its own pool.
  void SetUp() override {
    using google::protobuf::FieldDescriptorProto;
    google::protobuf::FileDescriptorProto file;
    file.set_name("t.proto");
    file.set_package("t");
    file.set_syntax("proto3");
    auto* m = file.add_message_type();
    m->set_name("M");
    auto add = [](google::protobuf::DescriptorProto* msg, const char* name, int number,
                  FieldDescriptorProto::Type type,
                  FieldDescriptorProto::Label label = FieldDescriptorProto::LABEL_OPTIONAL) {
      auto* f = msg->add_field();
      f->set_name(name);
      f->set_number(number);
      f->set_type(type);
      f->set_label(label);
      return f;
    };
    add(m, "name", 1, FieldDescriptorProto::TYPE_STRING);
    add(m, "n", 2, FieldDescriptorProto::TYPE_UINT64);
    add(m, "f", 3, FieldDescriptorProto::TYPE_FIXED64);
    add(m, "g", 4, FieldDescriptorProto::TYPE_FIXED32);
    add(m, "tags", 5, FieldDescriptorProto::TYPE_STRING, FieldDescriptorProto::LABEL_REPEATED);
    // On the wire a map is a repeated message with the key as field 1 and the value as field 2.
    // The pool accepts a map entry only under the name derived from its field, so labels needs
    // LabelsEntry; rename both together.
    auto* entry = m->add_nested_type();
    entry->set_name("LabelsEntry");
    entry->mutable_options()->set_map_entry(true);
    add(entry, "key", 1, FieldDescriptorProto::TYPE_STRING);
    add(entry, "value", 2, FieldDescriptorProto::TYPE_STRING);
    add(m, "labels", 6, FieldDescriptorProto::TYPE_MESSAGE, FieldDescriptorProto::LABEL_REPEATED)
        ->set_type_name(".t.M.LabelsEntry");
    add(m, "neg", 8, FieldDescriptorProto::TYPE_INT32);
    add(m, "big", 536870911, FieldDescriptorProto::TYPE_SINT64);
    descriptor_ = pool_.BuildFile(file)->FindMessageTypeByName("M");
    // A fatal failure in SetUp stops gtest from running the test body, so the tests use
    // descriptor_ without checking it.
    ASSERT_NE(descriptor_, nullptr);
  }

  // The factory owns the prototype, and New() makes a fresh message that the caller owns. The
  // message must be destroyed before the factory, which holds for locals of a test body.
  std::unique_ptr<google::protobuf::Message> make() {
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(descriptor_)->New());
  }
  const google::protobuf::FieldDescriptor* field(const char* name) {
    return descriptor_->FindFieldByName(name);
  }

  // Declared before the factory so that it is destroyed after it: the factory's prototypes refer
  // to descriptors the pool owns.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  const google::protobuf::Descriptor* descriptor_ = nullptr;
};

TEST_F(ReferenceMessages, ScansWhatTheLibraryWrites) {
  auto msg = make();
  const auto* r = msg->GetReflection();
  r->SetString(msg.get(), field("name"), "héllo");
  r->SetUInt64(msg.get(), field("n"), 1ull << 62);
  r->SetUInt64(msg.get(), field("f"), 0x0102030405060708ull);
  // The top bit is set, so a sign extension on the way to 64 bits would change the number.
  r->SetUInt32(msg.get(), field("g"), 0xA1B2C3D4u);
  r->AddString(msg.get(), field("tags"), "a");
  // An empty element of a repeated field is still written, so the scan has to report field 5
  // twice.
  r->AddString(msg.get(), field("tags"), "");
  auto* label = r->AddMessage(msg.get(), field("labels"));
  label->GetReflection()->SetString(label, label->GetDescriptor()->FindFieldByName("key"), "env");
  label->GetReflection()->SetString(label, label->GetDescriptor()->FindFieldByName("value"),
                                    "prod");
  // A negative int32 is sign-extended to a ten-byte varint, here 2^64 - 2, which the list below
  // shows in decimal.
  r->SetInt32(msg.get(), field("neg"), -2);
  // The zigzag encoding of sint64 maps -3 to 5, and the scanner reports that raw 5 because it
  // knows no field types.
  r->SetInt64(msg.get(), field("big"), -3);
  const std::string wire = msg->SerializeAsString();

  auto fields = decode_collector_proto_message(wire);
  ASSERT_THAT(fields, IsOk());
  std::vector<std::string> seen;
  for (const auto& f : *fields) {
    std::string text = std::to_string(f.number) + ":";
    switch (f.kind) {
      case ProtoWireKind::Bytes: text += "bytes " + std::string(f.bytes); break;
      case ProtoWireKind::Varint: text += "varint " + std::to_string(f.value); break;
      case ProtoWireKind::Fixed64: text += "fixed64 " + std::to_string(f.value); break;
      case ProtoWireKind::Fixed32: text += "fixed32 " + std::to_string(f.value); break;
    }
    seen.push_back(text);
  }
  // Entry 6 is the map entry, after name, n, f, g and two tags. Its expected text is taken from
  // the scan itself, so this comparison checks only its number and kind, and the pair reader below
  // checks the content. The list relies on the library writing fields in number order.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1:bytes héllo", "2:varint 4611686018427387904",
                      "3:fixed64 72623859790382856", "4:fixed32 2712847316", "5:bytes a",
                      "5:bytes ", "6:bytes " + std::string(fields->at(6).bytes),
                      "8:varint 18446744073709551614", "536870911:varint 5"}));
  EXPECT_THAT(decode_proto_string_pair(fields->at(6).bytes),
              IsOkAnd(std::pair<std::string, std::string>("env", "prod")));
}

TEST_F(ReferenceMessages, TheLibraryReadsWhatWeWrite) {
  std::string wire;
  write_proto_bytes_field(wire, 1, std::string(300, 'n'));
  write_proto_bytes_field(wire, 5, "t");
  // Writes nothing, so the library finds one tag below, not two.
  write_proto_bytes_field(wire, 5, "");
  // Built in its own string first, because the outer field puts the entry's length ahead of its
  // bytes.
  std::string entry;
  write_proto_bytes_field(entry, 1, "k");
  write_proto_bytes_field(entry, 2, "v");
  write_proto_bytes_field(wire, 6, entry);
  auto msg = make();
  ASSERT_TRUE(msg->ParseFromString(wire));
  const auto* r = msg->GetReflection();
  EXPECT_EQ(r->GetString(*msg, field("name")), std::string(300, 'n'));
  ASSERT_EQ(r->FieldSize(*msg, field("tags")), 1);
  EXPECT_EQ(r->GetRepeatedString(*msg, field("tags"), 0), "t");
  ASSERT_EQ(r->FieldSize(*msg, field("labels")), 1);
  const auto& label = r->GetRepeatedMessage(*msg, field("labels"), 0);
  EXPECT_EQ(
      label.GetReflection()->GetString(label, label.GetDescriptor()->FindFieldByName("value")),
      "v");
}

TEST(SnappyBlock, HandMadeBlocks) {
  struct Case {
    const char* what;
    std::string block;
    td::Result<std::string, std::string> want;
  };
  // A size of 5, then a literal tag: its low two bits are 0 and its upper six hold the length less
  // one, 4.
  const std::string hello = bytes({5, 4 << 2}) + "hello";
  // In the row on high offset bits the tag adds 1 << 8, so the offset is 257 with one byte
  // written. The copy past the declared size asks for 4 bytes with 2 left. The ten-byte size ends
  // in 0x24, whose low bit is 0, so it reads as 0. The bound in five bytes is exactly 16777216,
  // which is accepted, and the block then fails because a single byte comes out.
  const Case cases[] = {
      {"empty", bytes({0}), std::string()},
      {"one literal", hello, std::string("hello")},
      {"literal with a one-byte length", bytes({3, 60 << 2, 2}) + "abc", std::string("abc")},
      {"literal with a four-byte length", bytes({2, 63 << 2, 1, 0, 0, 0}) + "ab",
       std::string("ab")},
      {"overlapping one-byte-offset copy", bytes({10, 0 << 2}) + "a" + bytes({1 | (5 << 2), 1}),
       std::string("aaaaaaaaaa")},
      {"two-byte-offset copy", bytes({8, 3 << 2}) + "abcd" + bytes({2 | (3 << 2), 4, 0}),
       std::string("abcdabcd")},
      {"four-byte-offset copy", bytes({6, 2 << 2}) + "xyz" + bytes({3 | (2 << 2), 3, 0, 0, 0}),
       std::string("xyzxyz")},
      {"copy with offset 0", bytes({5, 0}) + "a" + bytes({1, 0}),
       std::unexpected(std::string("invalid snappy copy"))},
      {"copy from before the start", bytes({6, 4 << 2}) + "hello" + bytes({1 | (0 << 2), 6}),
       std::unexpected(std::string("invalid snappy copy"))},
      {"high offset bits from the tag", bytes({9, 0}) + "a" + bytes({1 | (4 << 2) | (1 << 5), 1}),
       std::unexpected(std::string("invalid snappy copy"))},
      {"copy past the declared size", bytes({3, 0}) + "a" + bytes({1, 1}),
       std::unexpected(std::string("invalid snappy copy"))},
      {"declared too large", bytes({0x81, 0x80, 0x80, 0x08}),
       std::unexpected(std::string("decoded size 16777217 exceeds 16777216"))},
      {"literal longer than declared", bytes({4, 4 << 2}) + "hello",
       std::unexpected(std::string("snappy length mismatch"))},
      {"shorter than declared", bytes({6, 4 << 2}) + "hello",
       std::unexpected(std::string("snappy length mismatch"))},
      {"truncated literal", bytes({5, 4 << 2}) + "hel",
       std::unexpected(std::string("truncated snappy block"))},
      {"truncated literal length", bytes({5, 61 << 2, 1}),
       std::unexpected(std::string("truncated snappy block"))},
      {"truncated offset", bytes({5, 0}) + "a" + bytes({2, 1}),
       std::unexpected(std::string("truncated snappy block"))},
      {"truncated four-byte offset", bytes({5, 0}) + "a" + bytes({3, 1, 0}),
       std::unexpected(std::string("truncated snappy block"))},
      {"huge literal length", bytes({5, 63 << 2, 0xFF, 0xFF, 0xFF, 0xFF}) + "a",
       std::unexpected(std::string("truncated snappy block"))},
      {"truncated size", bytes({0x80}), std::unexpected(std::string("truncated varint"))},
      // The size is a varint as the field reader reads it: any size over
      // the bound is named, and a size written in more bytes than it needs
      // reads as its value.
      {"size of 32 bits", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       std::unexpected(std::string("decoded size 4294967295 exceeds 16777216"))},
      {"size past 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       std::unexpected(std::string("decoded size 4294967296 exceeds 16777216"))},
      {"largest size", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       std::unexpected(std::string("decoded size 18446744073709551615 exceeds 16777216"))},
      {"size of ten bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x24}),
       std::string()},
      {"size of six bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), std::string()},
      {"five in two bytes", bytes({0x85, 0x00, 4 << 2}) + "hello", std::string("hello")},
      {"bound in five bytes", bytes({0x80, 0x80, 0x80, 0x88, 0x00}) + bytes({0}) + "a",
       std::unexpected(std::string("snappy length mismatch"))},
      {"size of eleven bytes",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       std::unexpected(std::string("varint too long"))},
      {"nothing at all", "", std::unexpected(std::string("truncated varint"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_snappy_block(c.block), c.want) << c.what;
  }
}

TEST(SnappyBlock, DecodesWhatTheReferenceCompressorWrites) {
  std::mt19937_64 random(42);
  // Literal lengths up to 60 fit in the tag and 61 needs a length byte, hence the sizes around 60;
  // 256 is the most one length byte can say. 65535 and 65536 sit at the compressor's 64 KiB block
  // size, and the larger inputs span more than one block.
  for (std::size_t size : {0u, 1u, 59u, 60u, 61u, 255u, 256u, 65535u, 65536u, 70000u, 1u << 20}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::string input(size, '\0');
      for (std::size_t i = 0; i < size; ++i) {
        // Random bytes, a small alphabet (short copies), and repeats at
        // long distances (two- and four-byte offsets).
        const auto r = random();
        // Kind 2 repeats only from byte 40000 on, so its shorter inputs are plain random bytes.
        // That distance is over 2047, the most that the 11 offset bits of the shortest copy form
        // can hold.
        input[i] = kind == 0   ? static_cast<char>(r)
                   : kind == 1 ? static_cast<char>('a' + r % 4)
                               : (i >= 40000 ? input[i - 40000] : static_cast<char>(r));
      }
      std::string block;
      snappy::Compress(input.data(), input.size(), &block);
      auto got = decode_snappy_block(block);
      ASSERT_THAT(got, IsOk()) << size << "/" << kind;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte of bytes.
      EXPECT_TRUE(*got == input) << size << "/" << kind;
      // Every cut of a compressed block fails; none reads out of bounds.
      if (size <= 256) {
        // A cut inside the size or an element gives a truncation error; one between elements
        // leaves too little output and fails the final length check.
        for (std::size_t cut = 0; cut < block.size(); ++cut)
          EXPECT_FALSE(decode_snappy_block(block.substr(0, cut)).has_value()) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace td::alloy
