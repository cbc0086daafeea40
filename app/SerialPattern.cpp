#include "app/SerialPattern.h"

#include <algorithm>
#include <string>

namespace {

// Groups inside groups: enough for any number's form, and the parser's own depth stays small.
constexpr int kDeepestGroups = 64;

// The pattern as a tree, before its steps are laid out.
struct Node {
    enum Type { Empty, Bytes, Concat, Alternate, Repeat, AtStart, AtEnd } type = Empty;
    uint32_t byteClass = 0; // Bytes: the index of its class
    std::vector<Node> kids; // Concat, Alternate; Repeat: the one repeated
    int min = 0;
    int max = 0; // Repeat: below zero for no limit
};

using ByteSet = std::bitset<256>;

ByteSet OneByte(unsigned char c) {
    ByteSet set;
    set.set(c);
    return set;
}

ByteSet Range(unsigned first, unsigned last) {
    ByteSet set;
    for (unsigned c = first; c <= last; ++c)
        set.set(c);
    return set;
}

ByteSet Digits() {
    return Range('0', '9');
}

ByteSet WordBytes() {
    ByteSet set = Range('A', 'Z') | Range('a', 'z') | Digits();
    set.set('_');
    return set;
}

ByteSet Blanks() {
    ByteSet set;
    for (char c : std::string_view(" \t\n\v\f\r"))
        set |= OneByte(static_cast<unsigned char>(c));
    return set;
}

// The ASCII classes a [[:name:]] names; none for another name.
std::optional<ByteSet> NamedClass(std::string_view name) {
    const ByteSet upper = Range('A', 'Z');
    const ByteSet lower = Range('a', 'z');
    const ByteSet graph = Range(0x21, 0x7E);
    const ByteSet alnum = upper | lower | Digits();
    if (name == "alpha")
        return upper | lower;
    if (name == "digit")
        return Digits();
    if (name == "alnum")
        return alnum;
    if (name == "upper")
        return upper;
    if (name == "lower")
        return lower;
    if (name == "space")
        return Blanks();
    if (name == "blank")
        return OneByte(' ') | OneByte('\t');
    if (name == "punct")
        return graph & ~alnum;
    if (name == "xdigit")
        return Digits() | Range('A', 'F') | Range('a', 'f');
    if (name == "print")
        return Range(0x20, 0x7E);
    if (name == "graph")
        return graph;
    if (name == "cntrl") {
        ByteSet set = Range(0x00, 0x1F);
        set.set(0x7F);
        return set;
    }
    return std::nullopt;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool IsAsciiLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How many steps a tree lays out, counted no higher than just above the limit.
size_t StepCount(const Node& node) {
    static constexpr size_t cap = SerialPattern::kMostSteps + 1;
    const auto add = [](size_t a, size_t b) { return std::min(cap, a + b); };
    switch (node.type) {
    case Node::Empty:
        return 0;
    case Node::Bytes:
    case Node::AtStart:
    case Node::AtEnd:
        return 1;
    case Node::Concat:
    case Node::Alternate: {
        size_t total = node.type == Node::Alternate ? 2 * (node.kids.size() - 1) : 0;
        for (const Node& kid : node.kids)
            total = add(total, StepCount(kid));
        return total;
    }
    case Node::Repeat: {
        const size_t one = StepCount(node.kids.front());
        const size_t required = std::min(cap, static_cast<size_t>(node.min) * one);
        const size_t optional =
            node.max < 0 ? one + 2 : static_cast<size_t>(node.max - node.min) * (one + 1);
        return add(required, std::min(cap, optional));
    }
    }
    return cap;
}

} // namespace

// Reads a pattern into a tree, then lays the tree out as steps.
class SerialPatternCompiler {
public:
    SerialPatternCompiler(std::string_view pattern, SerialPattern& out)
        : pattern_(pattern), out_(out) {}

    bool Compile(std::string& reason) {
        Node root;
        if (!Alternation(root, 0)) {
            reason = reason_;
            return false;
        }
        if (at_ < pattern_.size()) // only a ) ends an alternation early
            return Refuse("( のない ) があります", reason);
        if (StepCount(root) + 1 > SerialPattern::kMostSteps) {
            reason = "形式が大きすぎます (繰り返しを減らしてください)";
            return false;
        }
        Emit(root);
        out_.steps_.push_back({SerialPattern::Step::Match});
        return true;
    }

private:
    using Step = SerialPattern::Step;

    bool Fail(const std::string& why) {
        reason_ = why + " (" + std::to_string(at_ + 1) + " 文字目)";
        return false;
    }
    bool Refuse(const std::string& why, std::string& reason) {
        Fail(why);
        reason = reason_;
        return false;
    }
    bool AtEnd() const { return at_ >= pattern_.size(); }
    char Peek(size_t ahead = 0) const {
        return at_ + ahead < pattern_.size() ? pattern_[at_ + ahead] : '\0';
    }

    Node ClassNode(const ByteSet& set) {
        Node node;
        node.type = Node::Bytes;
        node.byteClass = static_cast<uint32_t>(out_.classes_.size());
        out_.classes_.push_back(set);
        return node;
    }
    Node ByteNode(unsigned char c) { return ClassNode(OneByte(c)); }

    bool Alternation(Node& out, int depth) {
        Node first;
        if (!Sequence(first, depth))
            return false;
        if (Peek() != '|' || AtEnd()) {
            out = std::move(first);
            return true;
        }
        out = Node{};
        out.type = Node::Alternate;
        out.kids.push_back(std::move(first));
        while (!AtEnd() && Peek() == '|') {
            ++at_;
            Node next;
            if (!Sequence(next, depth))
                return false;
            out.kids.push_back(std::move(next));
        }
        return true;
    }

    bool Sequence(Node& out, int depth) {
        out = Node{};
        out.type = Node::Concat;
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            Node atom;
            bool repeatable = true;
            if (!Atom(atom, depth, repeatable) || !Repeats(atom, repeatable))
                return false;
            out.kids.push_back(std::move(atom));
        }
        if (out.kids.size() == 1) {
            Node only = std::move(out.kids.front());
            out = std::move(only);
        } else if (out.kids.empty()) {
            out.type = Node::Empty;
        }
        return true;
    }

    bool Atom(Node& out, int depth, bool& repeatable) {
        const char c = Peek();
        switch (c) {
        case '(':
            return Group(out, depth);
        case '^':
        case '$':
            ++at_;
            out.type = c == '^' ? Node::AtStart : Node::AtEnd;
            repeatable = false;
            return true;
        case '.':
            ++at_;
            out = ClassNode(~(OneByte('\n') | OneByte('\r')));
            return true;
        case '[': {
            ++at_;
            ByteSet set;
            if (!Class(set))
                return false;
            out = ClassNode(set);
            return true;
        }
        case '\\': {
            ++at_;
            ByteSet set;
            bool single = false;
            unsigned char byte = 0;
            if (!Escape(set, single, byte, false))
                return false;
            out = ClassNode(set);
            return true;
        }
        case '*':
        case '+':
        case '?':
        case '{':
            return Fail("繰り返すものがありません");
        default:
            break;
        }
        const auto lead = static_cast<unsigned char>(c);
        // A character outside ASCII is one literal, however many bytes its UTF-8 takes.
        const size_t length = lead >= 0xF0 && lead < 0xF8   ? 4
                              : lead >= 0xE0 && lead < 0xF0 ? 3
                              : lead >= 0xC0 && lead < 0xE0 ? 2
                                                            : 1;
        size_t bytes = 1;
        while (bytes < length && at_ + bytes < pattern_.size() &&
               (static_cast<unsigned char>(pattern_[at_ + bytes]) & 0xC0) == 0x80)
            ++bytes;
        if (bytes == 1) {
            ++at_;
            out = ByteNode(lead);
            return true;
        }
        out = Node{};
        out.type = Node::Concat;
        for (size_t i = 0; i < bytes; ++i)
            out.kids.push_back(ByteNode(static_cast<unsigned char>(pattern_[at_ + i])));
        at_ += bytes;
        return true;
    }

    bool Group(Node& out, int depth) {
        ++at_; // the (
        if (depth + 1 > kDeepestGroups)
            return Fail("括弧が深すぎます");
        if (Peek() == '?') {
            const char kind = Peek(1);
            if (kind == '=' || kind == '!' || (kind == '<' && (Peek(2) == '=' || Peek(2) == '!')))
                return Fail("先読み・後読み ((?= (?! (?<= (?<!) は使えません");
            if (kind != ':')
                return Fail("(? の後には : だけが使えます");
            at_ += 2;
        }
        if (!Alternation(out, depth + 1))
            return false;
        if (AtEnd())
            return Fail(") がありません");
        ++at_; // the )
        return true;
    }

    // Reads an escape after its backslash into set; single says it names one byte, byte.
    bool Escape(ByteSet& set, bool& single, unsigned char& byte, bool inClass) {
        if (AtEnd())
            return Fail("\\ で終わっています");
        const char c = pattern_[at_++];
        single = false;
        switch (c) {
        case 'd':
            set = Digits();
            return true;
        case 'D':
            set = ~Digits();
            return true;
        case 'w':
            set = WordBytes();
            return true;
        case 'W':
            set = ~WordBytes();
            return true;
        case 's':
            set = Blanks();
            return true;
        case 'S':
            set = ~Blanks();
            return true;
        default:
            break;
        }
        single = true;
        set.reset();
        switch (c) {
        case 't':
            byte = '\t';
            break;
        case 'n':
            byte = '\n';
            break;
        case 'r':
            byte = '\r';
            break;
        case 'f':
            byte = '\f';
            break;
        case 'v':
            byte = '\v';
            break;
        case '0':
            if (Peek() >= '0' && Peek() <= '9')
                return Fail("後方参照 (\\1 など) は使えません");
            byte = 0;
            break;
        case 'x': {
            const int high = HexValue(Peek());
            const int low = HexValue(Peek(1));
            if (high < 0 || low < 0)
                return Fail("\\x の後には16進数2桁を書きます");
            at_ += 2;
            byte = static_cast<unsigned char>(high * 16 + low);
            break;
        }
        case 'b':
            if (!inClass)
                return Fail("単語の境目 (\\b \\B) は使えません");
            byte = '\b';
            break;
        case 'B':
            return Fail("単語の境目 (\\b \\B) は使えません");
        case 'k':
            return Fail("後方参照 (\\1 など) は使えません");
        default:
            if (c >= '1' && c <= '9')
                return Fail("後方参照 (\\1 など) は使えません");
            if (IsAsciiLetterOrDigit(c) || static_cast<unsigned char>(c) >= 0x80)
                return Fail(std::string("使えないエスケープです: \\") + c);
            byte = static_cast<unsigned char>(c); // a punctuation mark for itself
            break;
        }
        set.set(byte);
        return true;
    }

    // One member of a class: a byte (single), or a set of them.
    bool ClassMember(ByteSet& set, bool& single, unsigned char& byte) {
        const char c = Peek();
        if (c == '[' && Peek(1) == ':') {
            const size_t end = pattern_.find(":]", at_ + 2);
            if (end != std::string_view::npos) {
                const auto named = NamedClass(pattern_.substr(at_ + 2, end - at_ - 2));
                if (!named)
                    return Fail("[: :] の名前が違います");
                at_ = end + 2;
                set = *named;
                single = false;
                return true;
            }
        }
        if (c == '\\') {
            ++at_;
            return Escape(set, single, byte, true);
        }
        if (static_cast<unsigned char>(c) >= 0x80)
            return Fail("[ ] の中には ASCII の文字だけが使えます");
        ++at_;
        single = true;
        byte = static_cast<unsigned char>(c);
        set.reset();
        set.set(byte);
        return true;
    }

    bool Class(ByteSet& out) {
        out.reset();
        const bool negated = Peek() == '^' && !AtEnd();
        if (negated)
            ++at_;
        for (;;) {
            if (AtEnd())
                return Fail("] がありません");
            if (Peek() == ']') {
                ++at_;
                break;
            }
            ByteSet set;
            bool single = false;
            unsigned char first = 0;
            if (!ClassMember(set, single, first))
                return false;
            if (single && Peek() == '-' && at_ + 1 < pattern_.size() && Peek(1) != ']') {
                ++at_; // the -
                ByteSet ignored;
                bool lastSingle = false;
                unsigned char last = 0;
                if (!ClassMember(ignored, lastSingle, last))
                    return false;
                if (!lastSingle)
                    return Fail("範囲の端には1文字を書きます");
                if (last < first)
                    return Fail("範囲が逆です");
                set = Range(first, last);
            } else if (!single && Peek() == '-' && Peek(1) != ']') {
                return Fail("範囲の端には1文字を書きます");
            }
            out |= set;
        }
        if (negated)
            out.flip();
        return true;
    }

    // Reads a count of {m,n}; false when there are no digits there.
    bool Count(int& value) {
        if (!(Peek() >= '0' && Peek() <= '9') || AtEnd())
            return false;
        long long number = 0;
        while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
            number = std::min<long long>(number * 10 + (Peek() - '0'), 1000000);
            ++at_;
        }
        value = static_cast<int>(number);
        return true;
    }

    bool Repeats(Node& atom, bool repeatable) {
        bool repeated = false;
        while (!AtEnd()) {
            const char c = Peek();
            int min = 0;
            int max = -1;
            if (c == '*') {
                ++at_;
            } else if (c == '+') {
                ++at_;
                min = 1;
            } else if (c == '?') {
                ++at_;
                max = 1;
            } else if (c == '{') {
                ++at_;
                if (!Count(min))
                    return Fail("{ の後に回数がありません");
                max = min;
                if (Peek() == ',') {
                    ++at_;
                    max = -1;
                    if (Peek() != '}' && !Count(max))
                        return Fail("{m,n} の形ではありません");
                }
                if (AtEnd() || Peek() != '}')
                    return Fail("{m,n} の形ではありません");
                ++at_;
                if (min > SerialPattern::kMostRepeats || max > SerialPattern::kMostRepeats)
                    return Fail("繰り返しの回数は " + std::to_string(SerialPattern::kMostRepeats) +
                                " までです");
                if (max >= 0 && max < min)
                    return Fail("繰り返しの回数が逆です");
            } else {
                return true;
            }
            if (!repeatable)
                return Fail("^ や $ は繰り返せません");
            if (repeated)
                return Fail("繰り返しが重なっています");
            repeated = true;
            // A lazy repeat matches the same whole texts.
            if (Peek() == '?' && !AtEnd())
                ++at_;
            Node repeat;
            repeat.type = Node::Repeat;
            repeat.min = min;
            repeat.max = max;
            repeat.kids.push_back(std::move(atom));
            atom = std::move(repeat);
        }
        return true;
    }

    uint32_t Here() const { return static_cast<uint32_t>(out_.steps_.size()); }
    uint32_t Add(Step step) {
        out_.steps_.push_back(step);
        return Here() - 1;
    }

    void Emit(const Node& node) {
        switch (node.type) {
        case Node::Empty:
            return;
        case Node::Bytes:
            Add({Step::Byte, node.byteClass});
            return;
        case Node::AtStart:
            Add({Step::AtStart});
            return;
        case Node::AtEnd:
            Add({Step::AtEnd});
            return;
        case Node::Concat:
            for (const Node& kid : node.kids)
                Emit(kid);
            return;
        case Node::Alternate: {
            std::vector<uint32_t> toEnd;
            for (size_t i = 0; i + 1 < node.kids.size(); ++i) {
                const uint32_t split = Add({Step::Split, Here() + 1});
                Emit(node.kids[i]);
                toEnd.push_back(Add({Step::Jump}));
                out_.steps_[split].b = Here();
            }
            Emit(node.kids.back());
            for (uint32_t jump : toEnd)
                out_.steps_[jump].a = Here();
            return;
        }
        case Node::Repeat: {
            const Node& body = node.kids.front();
            for (int i = 0; i < node.min; ++i)
                Emit(body);
            if (node.max < 0) {
                const uint32_t split = Add({Step::Split, Here() + 1});
                Emit(body);
                Add({Step::Jump, split});
                out_.steps_[split].b = Here();
                return;
            }
            // Each further one may be left out, and with it all after it.
            std::vector<uint32_t> splits;
            for (int i = node.min; i < node.max; ++i) {
                splits.push_back(Add({Step::Split, Here() + 1}));
                Emit(body);
            }
            for (uint32_t split : splits)
                out_.steps_[split].b = Here();
            return;
        }
        }
    }

    std::string_view pattern_;
    SerialPattern& out_;
    size_t at_ = 0;
    std::string reason_;
};

std::optional<SerialPattern> SerialPattern::Compile(std::string_view pattern, std::string& reason) {
    SerialPattern compiled;
    SerialPatternCompiler compiler(pattern, compiled);
    if (!compiler.Compile(reason))
        return std::nullopt;
    return compiled;
}

bool SerialPattern::Matches(std::string_view text) const {
    if (text.size() > kLongestText || steps_.empty())
        return false;
    // The steps waiting for the next byte, each once: seen[step] is the position (plus one)
    // whose list holds it already, so a loop that matches nothing ends at once.
    std::vector<uint32_t> seen(steps_.size(), 0);
    std::vector<uint32_t> current;
    std::vector<uint32_t> next;
    std::vector<uint32_t> pending;
    const auto follow = [&](uint32_t from, size_t position, std::vector<uint32_t>& list) {
        const auto mark = static_cast<uint32_t>(position + 1);
        pending.push_back(from);
        while (!pending.empty()) {
            const uint32_t at = pending.back();
            pending.pop_back();
            if (seen[at] == mark)
                continue;
            seen[at] = mark;
            const Step& step = steps_[at];
            switch (step.kind) {
            case Step::Jump:
                pending.push_back(step.a);
                break;
            case Step::Split:
                pending.push_back(step.b);
                pending.push_back(step.a);
                break;
            case Step::AtStart:
                if (position == 0)
                    pending.push_back(at + 1);
                break;
            case Step::AtEnd:
                if (position == text.size())
                    pending.push_back(at + 1);
                break;
            case Step::Byte:
            case Step::Match:
                list.push_back(at);
                break;
            }
        }
    };
    follow(0, 0, current);
    for (size_t position = 0; position < text.size(); ++position) {
        const auto byte = static_cast<unsigned char>(text[position]);
        next.clear();
        for (uint32_t at : current) {
            const Step& step = steps_[at];
            if (step.kind == Step::Byte && classes_[step.a].test(byte))
                follow(at + 1, position + 1, next);
        }
        if (next.empty())
            return false;
        current.swap(next);
    }
    return std::any_of(current.begin(), current.end(),
                       [this](uint32_t at) { return steps_[at].kind == Step::Match; });
}
