// The node map: reading it row by row with every fault named at its line and column,
// and writing it back.

#include "platform/opcua/node_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::opcua {
namespace {

TEST(NodeMapTest, ReadsRowsOfEveryKindOfNode) {
  // Given a header, comments, quoting and the four kinds of identifier, every row should
  // be read as written, and FormatNodeMap should give a text that reads back the same.
  const std::string text =
      "\xEF\xBB\xBF# a comment\r\n"
      "name,namespace,node,type,count\r\n"
      "\"M1 status, one\",http://www.siemens.com/simatic-s7-opcua,"
      "\"s=\"\"Varkelon\"\".\"\"M1_1\"\".\"\"Status\"\"\",Int16,1\n"
      "  counter , urn:BeckhoffAutomation:Ua:PLC1 , i=6001 , uint16 , 1 \n"
      "g,urn:x,g=72962b91-fa75-4ae6-8d28-b404dc7daf63,DOUBLE,3\n"
      "b,urn:x,b=AAEC,Float,50\n";
  NodeMap map = ParseNodeMap(text, "map.csv");
  ASSERT_TRUE(map.ok()) << map.errors[0].Text();
  ASSERT_EQ(4u, map.rows.size());
  EXPECT_EQ("M1 status, one", map.rows[0].name);
  EXPECT_EQ("s=\"Varkelon\".\"M1_1\".\"Status\"", map.rows[0].identifier);
  EXPECT_EQ("urn:BeckhoffAutomation:Ua:PLC1", map.rows[1].namespace_uri);
  EXPECT_EQ(NodeType::UInt16, map.rows[1].type);
  EXPECT_EQ(3, map.rows[2].count);
  EXPECT_EQ(6, map.rows[3].line);
  NodeMap again = ParseNodeMap(FormatNodeMap(map.rows), "again");
  ASSERT_TRUE(again.ok()) << again.errors[0].Text();
  for (size_t i = 0; i < map.rows.size(); ++i) {
    NodeRow a = map.rows[i], b = again.rows[i];
    a.line = b.line = 0;
    EXPECT_EQ(a, b) << i;
  }
}

TEST(NodeMapTest, NamesEveryFaultAtItsLineAndColumn) {
  // Given rows broken in one field each, each should give one fault at that field.
  static const struct {
    const char* row;
    const char* fault;
  } cases[] = {
      {"name,namespace,id,type,count",
       "map:1:16: the header names the columns name,namespace,node,type,count"},
      {"a,urn:x,s=A,Int16", "map:1:1: expected 5 fields (name,namespace,node,type,count), found 4"},
      {",urn:x,s=A,Int16,1", "map:1:1: the name is empty"},
      {"a,3,s=A,Int16,1",
       "map:1:3: the namespace '3' is an index: give its URI (a PLC numbers its namespaces anew "
       "when its project is loaded)"},
      {"a,,s=A,Int16,1", "map:1:3: the namespace is empty: give its URI"},
      {"a,urn:x,ns=2;s=A,Int16,1",
       "map:1:9: the node 'ns=2;s=A' is not an identifier s=TEXT, i=NUMBER, g=GUID or b=BASE64 "
       "(without ns=: the namespace column gives it)"},
      {"a,urn:x,i=-1,Int16,1",
       "map:1:9: the node 'i=-1' has no number from 0 to 4294967295 after i="},
      {"a,urn:x,g=123,Int16,1",
       "map:1:9: the node 'g=123' has no GUID after g= (as 72962b91-fa75-4ae6-8d28-b404dc7daf63)"},
      {"a,urn:x,b=%%,Int16,1", "map:1:9: the node 'b=%%' has no base64 bytes after b="},
      {"a,urn:x,s=,Int16,1", "map:1:9: the node s= has no text"},
      {"a,urn:x,s=A,Int64,1",
       "map:1:13: unknown type 'Int64' (Int16, UInt16, Int32, UInt32, Float or Double)"},
      {"a,urn:x,s=A,Int16,0", "map:1:19: count '0' is not a number from 1 to 65536"},
      {"a,urn:x,s=A,Int16,\"1", "map:1:19: a quote is opened here and not closed"},
  };
  for (const auto& c : cases) {
    NodeMap map = ParseNodeMap(c.row, "map");
    ASSERT_EQ(1u, map.errors.size()) << c.row;
    EXPECT_EQ(c.fault, map.errors[0].Text()) << c.row;
    EXPECT_TRUE(map.rows.empty());
  }
}

TEST(NodeMapTest, ANameOrANodeGivenTwiceIsAFaultOfTheLaterRow) {
  NodeMap map = ParseNodeMap(
      "a,urn:x,s=A,Int16,1\na,urn:x,s=B,Int16,1\nc,urn:x,s=A,Int16,1\nd,urn:y,s=A,Int16,1\n",
      "map");
  ASSERT_EQ(2u, map.errors.size());
  EXPECT_EQ("map:2:1: duplicate name 'a' (first on line 1)", map.errors[0].Text());
  EXPECT_EQ("map:3:9: the node 's=A' of 'urn:x' is also 'a' (line 1)", map.errors[1].Text());
  EXPECT_EQ(2u, map.rows.size());  // a of line 1, and d in its own namespace
}

TEST(NodeMapTest, AFileThatCannotBeReadIsOneFault) {
  NodeMap map = ReadNodeMapFile("/nonexistent/nodes.csv");
  ASSERT_EQ(1u, map.errors.size());
  EXPECT_EQ("/nonexistent/nodes.csv: cannot read the node map: No such file or directory",
            map.errors[0].Text());
}

}  // namespace
}  // namespace vk::opcua
