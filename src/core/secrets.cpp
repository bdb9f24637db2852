// SPDX-License-Identifier: Apache-2.0
// The table of secret rules and the one function that applies it.
#include "core/secrets.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>

namespace mrn::core {

namespace {

// The names of keys that hold a secret, as the end of a longer key
// (DB_PASSWORD, aws_secret_access_key, --password, client-secret ...), but
// never followed by more of a name (token_count, max_tokens).
#define MRN_SECRET_KEY                                                                                           \
    "[A-Za-z0-9_.-]{0,64}?(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?key|secret[_-]?key|" \
    "private[_-]?key|client[_-]?secret)"
// A value after the key: quoted (what is inside the quotes is masked) or bare.
#define MRN_SECRET_VALUE "(?:\"([^\"\\n]*)\"|'([^'\\n]*)'|([^\\s\"',;&{}()<>]+))"

// The body of a private key: base64, blanks and header lines (Proc-Type: ...),
// up to the END line or whatever else follows.
#define MRN_KEY_BODY "((?:[A-Za-z0-9+/=\\s]|[A-Za-z-]+:[^\\n]*)+)"

struct Rule {
    SecretRule shown;
    const char* pattern;
    // What stands in for a masked group (MASK unless said).
    std::string_view replacement = MASK;
    // Leaves a match as it is (a name that only looks like a secret's).
    bool (*keep)(std::string_view match) = nullptr;
};

// `PWD=/root` and `OLDPWD=/tmp` (as `env` prints them) name directories.
bool is_working_directory(std::string_view match) {
    const size_t end = match.find_first_of("=:");
    std::string_view key = match.substr(0, end);
    const size_t start = key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-");
    key = start == std::string_view::npos ? std::string_view() : key.substr(start);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '"' || key.back() == '\'')) {
        key.remove_suffix(1);
    }
    return key == "PWD" || key == "OLDPWD";
}

// Each rule masks the groups of its pattern that matched (at least one
// byte); the rest of a match is kept.
const std::array kRules = {
    // Private keys: everything between the BEGIN and END lines (or up to
    // what is no longer base64 when the END line is cut off).
    Rule{{"openssh-private-key", "OpenSSH 私钥"}, "-----BEGIN OPENSSH PRIVATE KEY-----" MRN_KEY_BODY, "\n***\n"},
    Rule{{"pgp-private-key", "PGP 私钥"}, "-----BEGIN PGP PRIVATE KEY BLOCK-----" MRN_KEY_BODY, "\n***\n"},
    Rule{{"pem-private-key", "PEM 私钥"}, "-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----" MRN_KEY_BODY, "\n***\n"},
    // Well-known token formats: the recognisable prefix is kept.
    Rule{{"aws-access-key-id", "AWS 访问密钥 ID"},
         "\\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA|ABIA|ACCA)([A-Z0-9]{16})\\b"},
    Rule{{"aws-secret-access-key", "AWS 秘密访问密钥"},
         "(?i)(?:aws_?)?secret_?access_?key[\"']?[ \\t]*[=:][ \\t]*[\"']?([A-Za-z0-9/+]{40})"},
    Rule{{"github-token", "GitHub 令牌"},
         "\\b(?:ghp|gho|ghu|ghs|ghr)_([A-Za-z0-9]{36,255})|\\bgithub_pat_([A-Za-z0-9_]{22,255})"},
    Rule{{"gitlab-token", "GitLab 令牌"}, "\\bgl(?:pat|dt|rt|ptt|cbt|imt|ft|oas)-([A-Za-z0-9_-]{20,})"},
    Rule{{"slack-token", "Slack 令牌"},
         "\\bxox[abposr]-([A-Za-z0-9-]{10,})|hooks\\.slack\\.com/services/([A-Za-z0-9_/]{20,})"},
    Rule{{"stripe-key", "Stripe 密钥"}, "\\b(?:sk|rk)_(?:live|test)_([A-Za-z0-9]{10,})"},
    Rule{{"google-api-key", "Google API 密钥"}, "\\bAIza([0-9A-Za-z_-]{35})"},
    Rule{{"openai-key", "OpenAI 密钥"}, "(?:^|[^A-Za-z0-9_-])sk-((?:proj-|svcacct-|admin-)?[A-Za-z0-9_-]{20,})"},
    // A JWT: its header (the algorithm) is kept, the claims and the
    // signature are not.
    Rule{{"jwt", "JWT"}, "\\beyJ[A-Za-z0-9_-]{5,}\\.(eyJ[A-Za-z0-9_-]{5,})\\.([A-Za-z0-9_-]{10,})"},
    // user:password@ in any URL (database connection strings among them).
    Rule{{"url-credentials", "URL 中的密码"}, "\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s:/@\"'<>]*:([^\\s@/\"'<>]+)@"},
    Rule{{"authorization-header", "Authorization 头"},
         "(?i)\\bauthorization[ \\t]*[:=][ \\t]*[\"']?(?:bearer|basic|token|digest|apikey)[ \\t]+([^\\s\"',]+)"},
    // A password hash of /etc/shadow ($id$salt$hash).
    Rule{{"shadow-hash", "/etc/shadow 密码散列"}, "(?m)^[a-z_][a-z0-9_.-]*\\$?:(\\$[0-9a-z]{1,3}\\$[^:\\s]+)"},
    // Passwords as options of the programs that take them glued or after a
    // blank: mysql -psecret, sshpass -p secret, --password secret.
    Rule{{"mysql-password-option", "mysql 的 -p 密码"},
         "\\b(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mariadb|mariadb-dump)\\b[^\\n|;&]*?"
         "[ \\t]-p([^\\s]+)"},
    Rule{{"sshpass-option", "sshpass 的 -p 密码"}, "\\bsshpass\\b[^\\n|;&]*?[ \\t]-p[ \\t]*([^\\s]+)"},
    Rule{{"secret-option", "命令行中的密码选项"},
         "(?i)(?:^|[ \\t])--?(?:password|passwd|pass|token|api-key|secret|client-secret)[ \\t]+([^\\s-][^\\s]*)"},
    // Assignments of the variables that hold a password without saying so.
    Rule{{"secret-variable", "密码环境变量"}, "\\b(?:REDISCLI_AUTH|SSHPASS|[A-Z0-9_]*_PASS)=" MRN_SECRET_VALUE},
    // key=value anywhere (env files, INI, TOML, --password=..., PGPASSWORD=
    // in the line, password= in a connection string).
    Rule{{"secret-assignment", "密码或密钥赋值"},
         "(?i)(?:^|[^A-Za-z0-9_])" MRN_SECRET_KEY "[\"']?[ \\t]*=>?[ \\t]*" MRN_SECRET_VALUE,
         MASK,
         is_working_directory},
    // key: value at the start of a line, after { or , or a quote (YAML,
    // JSON, HTTP headers such as X-Api-Key, echo "token: ..."); never a
    // prompt such as "Enter password:".
    Rule{{"secret-field", "密码或密钥字段"},
         "(?im)(?:^[ \\t]*(?:-[ \\t]+)?|[{,\"'][ \\t]*)[\"']?" MRN_SECRET_KEY "[\"']?[ \\t]*:[ \\t]*" MRN_SECRET_VALUE,
         MASK,
         is_working_directory},
};

const std::array<SecretRule, kRules.size()> kShown = [] {
    std::array<SecretRule, kRules.size()> shown{};
    for (size_t i = 0; i < kRules.size(); ++i) {
        shown[i] = kRules[i].shown;
    }
    return shown;
}();

RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    return o;
}

// The rules compiled once, and a set of all of them that tells in one pass
// which rules can match a text at all.
struct Compiled {
    std::vector<std::unique_ptr<RE2>> rules;
    RE2::Set set{options(), RE2::UNANCHORED};
    bool set_ok = true;

    Compiled() {
        for (const Rule& rule : kRules) {
            rules.push_back(std::make_unique<RE2>(rule.pattern, options()));
            if (!rules.back()->ok()) {
                // A rule of ours that does not compile is a fault of the
                // table; the tests compile every rule.
                std::abort();
            }
            set_ok = set.Add(rule.pattern, nullptr) >= 0 && set_ok;
        }
        set_ok = set_ok && set.Compile();
    }
};

const Compiled& compiled() {
    static const Compiled c;
    return c;
}

// Empty, or a mask already (masking a masked text again changes nothing).
bool is_mask(std::string_view group) {
    const size_t b = group.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return true;
    }
    const size_t e = group.find_last_not_of(" \t\r\n");
    return group.substr(b, e - b + 1) == MASK;
}

// The masking of one text: every rule looks at the text as it came (so that
// no rule's mask hides what another rule needs to see), each adds the spans
// it would mask, and the union of the spans is masked at the end. A match
// counts for its rule when it overlaps no span found before it (one secret,
// one count).
class Masker {
public:
    explicit Masker(std::string_view text) : text_(text) {}

    void literals(std::span<const std::string> literals) {
        size_t count = 0;
        for (const std::string& literal : literals) {
            if (literal.size() < 4) {
                continue;
            }
            for (size_t at = text_.find(literal); at != std::string_view::npos; at = text_.find(literal, at + 1)) {
                count += add({at, at + literal.size(), MASK}) ? 1 : 0;
            }
        }
        if (count > 0) {
            counts_.emplace_back(CONFIGURED_KEY_RULE, count);
        }
    }

    void rule(const Rule& rule, const RE2& re) {
        const int groups = re.NumberOfCapturingGroups();
        std::vector<re2::StringPiece> found(static_cast<size_t>(groups) + 1);
        size_t count = 0;
        const re2::StringPiece all(text_.data(), text_.size());
        size_t pos = 0;
        while (pos <= text_.size() &&
               re.Match(all, pos, text_.size(), RE2::UNANCHORED, found.data(), static_cast<int>(found.size()))) {
            const size_t begin = static_cast<size_t>(found[0].data() - all.data());
            const size_t end = begin + found[0].size();
            if (!rule.keep || !rule.keep(std::string_view(found[0].data(), found[0].size()))) {
                bool is_new = false;
                for (int g = 1; g <= groups; ++g) {
                    const re2::StringPiece& piece = found[static_cast<size_t>(g)];
                    if (piece.data() == nullptr || is_mask(std::string_view(piece.data(), piece.size()))) {
                        continue;
                    }
                    const size_t b = static_cast<size_t>(piece.data() - all.data());
                    is_new = add({b, b + piece.size(), rule.replacement}) || is_new;
                }
                count += is_new ? 1 : 0;
            }
            // (An empty match moves on by one byte.)
            pos = end > pos ? end : pos + 1;
        }
        if (count > 0) {
            counts_.emplace_back(rule.shown.name, count);
        }
    }

    // The text with the union of the spans masked; where spans overlap, the
    // replacement of the one found first stands for all of them.
    MaskedText finish() && {
        std::vector<size_t> order(spans_.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return spans_[a].begin != spans_[b].begin ? spans_[a].begin < spans_[b].begin : a < b;
        });
        std::string out;
        out.reserve(text_.size());
        size_t from = 0;
        for (size_t k = 0; k < order.size();) {
            size_t first = order[k];
            const size_t begin = spans_[first].begin;
            size_t end = spans_[first].end;
            for (++k; k < order.size() && spans_[order[k]].begin < end; ++k) {
                end = std::max(end, spans_[order[k]].end);
                first = std::min(first, order[k]);
            }
            out.append(text_.substr(from, begin - from));
            out.append(spans_[first].replacement);
            from = end;
        }
        out.append(text_.substr(from));
        return {std::move(out), std::move(counts_)};
    }

private:
    struct Span {
        size_t begin;
        size_t end;
        std::string_view replacement;
    };

    // Adds `span`; whether it overlaps none found before.
    bool add(Span span) {
        spans_.push_back(span);
        // The union of the spans so far, as disjoint [begin, end) pieces.
        size_t b = span.begin;
        size_t e = span.end;
        auto it = cover_.upper_bound(b);
        bool overlaps = (it != cover_.begin() && std::prev(it)->second > b) || (it != cover_.end() && it->first < e);
        if (it != cover_.begin() && std::prev(it)->second >= b) {
            it = std::prev(it);
            b = it->first;
            e = std::max(e, it->second);
            it = cover_.erase(it);
        }
        while (it != cover_.end() && it->first <= e) {
            e = std::max(e, it->second);
            it = cover_.erase(it);
        }
        cover_.emplace(b, e);
        return !overlaps;
    }

    std::string_view text_;
    std::vector<Span> spans_;
    std::map<size_t, size_t> cover_;
    std::vector<std::pair<std::string_view, size_t>> counts_;
};

}  // namespace

std::span<const SecretRule> secret_rules() { return kShown; }

size_t MaskedText::total() const {
    size_t n = 0;
    for (const auto& [name, count] : counts) {
        n += count;
    }
    return n;
}

std::string MaskedText::labels() const {
    std::string out;
    for (const auto& [name, count] : counts) {
        std::string_view label = name == CONFIGURED_KEY_RULE ? std::string_view("配置中的密钥") : name;
        for (const SecretRule& rule : kShown) {
            if (rule.name == name) {
                label = rule.label;
            }
        }
        if (!out.empty()) {
            out += "、";
        }
        out += label;
    }
    return out;
}

std::string MaskedText::summary() const {
    std::string out;
    for (const auto& [name, count] : counts) {
        if (!out.empty()) {
            out += ' ';
        }
        out += std::string(name) + "=" + std::to_string(count);
    }
    return out;
}

MaskedText mask_literals(std::string_view text, std::span<const std::string> literals) {
    Masker masker(text);
    masker.literals(literals);
    return std::move(masker).finish();
}

MaskedText mask_secrets(std::string_view text, std::span<const std::string> literals) {
    const Compiled& c = compiled();
    Masker masker(text);
    masker.literals(literals);
    std::vector<int> candidates;
    RE2::Set::ErrorInfo error{};
    const bool any = c.set_ok && c.set.Match(text, &candidates, &error);
    if (c.set_ok && !any && error.kind == RE2::Set::kNoError) {
        return std::move(masker).finish();
    }
    const bool all_rules = !c.set_ok || !any;
    for (size_t i = 0; i < kRules.size(); ++i) {
        if (all_rules || std::find(candidates.begin(), candidates.end(), static_cast<int>(i)) != candidates.end()) {
            masker.rule(kRules[i], *c.rules[i]);
        }
    }
    return std::move(masker).finish();
}

}  // namespace mrn::core
