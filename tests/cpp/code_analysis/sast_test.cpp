#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <string>
#include <vector>

#include "code_analysis/sast.h"
#include "code_analysis/sast_taint.h"

namespace corvane::sast {
namespace {

using Ids = std::vector<std::string>;

Ids ids(const SastReport& r) {
    Ids out;
    for (const SastFinding& f : r.findings) out.push_back(f.rule_id);
    return out;
}

bool has(const SastReport& r, std::string_view id) {
    return std::any_of(r.findings.begin(), r.findings.end(), [&](const SastFinding& f) { return f.rule_id == id; });
}

const SastFinding& get(const SastReport& r, std::string_view id) {
    auto it = std::find_if(r.findings.begin(), r.findings.end(), [&](const SastFinding& f) { return f.rule_id == id; });
    if (it == r.findings.end()) throw std::runtime_error("no finding " + std::string(id));
    return *it;
}

TEST(SastSource, LanguageDataFileAndTestPath) {
    struct Case {
        const char* source;
        std::optional<std::string_view> language;
        bool data_file, test_path;
    } cases[] = {
        {"app/Views/Main.HTML", "html", false, false},
        {"Dockerfile.prod", "dockerfile", false, false},
        {"docker\\DOCKERFILE", "dockerfile", false, false},
        {"dockerfile.py", "py", false, false},
        {"build/Dockerfile.md", std::nullopt, true, false},
        {"build.gradle", std::nullopt, false, false},
        {"lib.h", "c", false, false},
        {"lib.hxx", "cpp", false, false},
        {"view.tsx", "ts", false, false},
        {"main.tf", "tf", false, false},
        {"style.less", "css", false, false},
        {"config/settings.YAML", std::nullopt, true, false},
        {"tests/test_app.py", "py", false, true},
        {"pkg/handler_test.go", "go", false, true},
        {"src/app.spec.ts", "ts", false, true},
        {"MockServer.java", "java", false, true},
        {"", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        detail::SourceKind k = detail::classify_source(c.source);
        std::optional<std::string_view> lang;
        if (k.language) lang = language_name(*k.language);
        EXPECT_EQ(lang, c.language) << c.source;
        EXPECT_EQ(k.data_file, c.data_file) << c.source;
        EXPECT_EQ(k.test_path, c.test_path) << c.source;
    }
}

Ids applicable(std::string_view source) {
    Ids out;
    detail::SourceKind k = detail::classify_source(source);
    for (const SastRule& r : SAST_RULES)
        if (detail::rule_applies(r, k)) out.emplace_back(r.id);
    return out;
}

TEST(SastSource, WhichRulesApply) {
    Ids language_free;
    for (const SastRule& r : SAST_RULES)
        if (r.languages.empty()) language_free.emplace_back(r.id);
    EXPECT_EQ(applicable("build.gradle"), language_free);
    // Data files: only the language-free secret and taint rules.
    EXPECT_EQ(applicable("notes.md"), (Ids{"SEC-001", "SEC-002", "SEC-003", "SEC-004", "SEC-005", "SEC-006",
                                           "SEC-007", "SEC-008", "PATH-004", "AUTH-005"}));
    auto count = [](std::string_view source, std::string_view fam) {
        Ids a = applicable(source);
        return std::count_if(a.begin(), a.end(), [&](const std::string& id) { return id.starts_with(fam); });
    };
    EXPECT_EQ(count("Program.cs", "JAVA-"), 6);
    EXPECT_EQ(count("Program.cs", "CS-"), 6);
    EXPECT_EQ(count("App.java", "CS-"), 0);
    EXPECT_EQ(count("main.c", "CPP-"), 11);
    EXPECT_EQ(count("App.vue", "XSS-"), 4);  // the js/ts rules reach .vue sources
    EXPECT_EQ(count("App.svelte", "NODE-"), 10);
    EXPECT_EQ(count("App.svelte", "VUE-"), 4);
    EXPECT_EQ(count("index.html", "XSS-"), 0);
    EXPECT_EQ(count("deploy.yaml", "K8S-"), 0);  // no source has the language "k8s"
}

TEST(SastAssignment, ExtractLhs) {
    struct Case {
        const char* line;
        std::optional<std::string> name;
    } cases[] = {
        {"x = request.args", "x"},
        {"let mut Name: String = input()", "name"},
        {"int *buf = malloc(n)", "buf"},
        {"name := r.FormValue(k)", "name"},
        {"$user = $_GET[k]", "user"},
        {"  const &*$$Ref_2 => v", "ref_2"},
        {"\xC3\x89t\xC3\xA9 = 1", "\xC3\x89t\xC3\xA9"},  // only ASCII letters are lowercased
        {"a == b", std::nullopt},
        {"a != b; c <= d; e >= f; g === h", std::nullopt},
        {"a == b = c", "b"},
        {"x += 1", std::nullopt},
        {"obj.field = v", std::nullopt},
        {"(a, b) = f()", std::nullopt},
        {"= 5", std::nullopt},
        {"*& = 5", std::nullopt},
        {"   ", std::nullopt},
        {"no sign here", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_assignment_lhs(c.line), c.name) << c.line;
}

TEST(SastScan, EmptyAndCleanInputs) {
    for (auto [content, source] : {std::pair{"", "a.py"}, {"print('hello')\n", "a.py"}, {"x = 1", "weird.zzz"}}) {
        SastReport r = scan_content(content, source);
        EXPECT_EQ(r.source, source);
        EXPECT_TRUE(r.findings.empty());
        EXPECT_EQ(r.risk_score, 0.0);
        EXPECT_EQ(r.critical_count + r.high_count + r.medium_count + r.low_count + r.info_count, 0u);
        EXPECT_FALSE(r.top_fix.has_value());
    }
}

TEST(SastScan, LinesEndAtLineFeedOrCrLf) {
    SastReport r = scan_content("a = 1\r\nb = 2\rstill line 2 md5\n\nh = md5(x)\n", "a.py");
    ASSERT_EQ(r.findings.size(), 2u);
    EXPECT_EQ(r.findings[0].line_number, 2u);
    EXPECT_EQ(r.findings[0].line_content, "b = 2\rstill line 2 md5");
    EXPECT_EQ(r.findings[1].line_number, 4u);
}

// One firing case per rule family, each a one-line text.
TEST(SastScan, OneCasePerFamily) {
    struct Case {
        const char* source;
        const char* line;
        const char* rule;
    } cases[] = {
        {"a.py", "DB_PASSWORD = 'hunter2'", "SEC-001"},
        {"a.py", "cursor.execute('select * from t where id = %s' % request.args['id'])", "SQL-001"},
        {"a.js", "const p = '../../etc/passwd'", "PATH-002"},
        {"a.py", "subprocess.run(cmd, shell=True)", "CMD-002"},
        {"a.py", "h = hashlib.md5(data)", "CRYPTO-001"},
        {"a.py", "obj = pickle.loads(blob)", "DESER-001"},
        {"a.ts", "el.innerHTML = html", "XSS-001"},
        {"a.py", "DEBUG=True", "AUTH-001"},
        {"a.rs", "unsafe { ptr.read() }", "MEM-001"},
        {"a.py", "traceback.print_exc(file=response)", "LOG-003"},
        {"a.js", "obj.__proto__.polluted = 1", "NODE-003"},
        {"a.go", "tls.Config{InsecureSkipVerify: true}", "GO-005"},
        {"A.java", "new ObjectInputStream(in)", "JAVA-004"},
        {"Dockerfile", "USER root", "DOCKER-001"},
        {"main.tf", "acl = \"public-read\"", "TF-002"},
        {"a.sh", "chmod 777 /srv/app", "SHELL-003"},
        {"a.c", "gets(buf);", "CPP-002"},
        {"a.swift", "UserDefaults.standard.set(password, forKey: \"pw\")", "SWIFT-003"},
        {"a.cs", "var f = new BinaryFormatter();", "CS-002"},
        {"a.php", "$o = unserialize($data);", "PHP-009"},
        {"a.vue", "<div v-html=\"body\"></div>", "VUE-001"},
        {"a.ts", "this.el.nativeElement.focus(); // ElementRef", "NG-005"},
        {"a.svelte", "<div bind:innerHTML={html}></div>", "SVELTE-002"},
        {"a.html", "<img src=x onerror=alert(1)>", "HTML-001"},
        {"a.css", ".x { -moz-binding: url(a.xml) }", "CSS-003"},
        {"a.js", "localStorage.setItem('token', t)", "FE-002"},
        {"a.swift", "trust.allowsAnyHTTPSCertificate = true", "SWIFT-006"},
        {"a.php", "$r = $db->query(\"select * from t where id=\" . $_GET['id']);", "PHP-002"},
    };
    for (const Case& c : cases) EXPECT_TRUE(has(scan_content(c.line, c.source), c.rule)) << c.rule << ": " << c.line;
    // The K8S rules match nothing: no source maps to their language.
    EXPECT_TRUE(scan_content("privileged: true", "pod.yaml").findings.empty());
}

TEST(SastScan, GetsOnlyWhereNotPartOfAnotherName) {
    for (const char* line : {"fgets(buf, sizeof(buf), stdin);", "my_gets(buf);", "\xC3\xA9gets(buf);"})
        EXPECT_FALSE(has(scan_content(line, "a.c"), "CPP-002")) << line;
    for (const char* line : {"gets(buf);", "n = (gets(buf) != 0);", "fgets(a, 9, f); gets(b);", "\xE2\x80\x94gets(b)"})
        EXPECT_TRUE(has(scan_content(line, "a.c"), "CPP-002")) << line;
}

TEST(SastScan, TaintFlowAcrossLines) {
    SastReport r = scan_content("x = request.args.get(k)\ncursor.execute(x)\n", "app.py");
    ASSERT_EQ(ids(r), Ids{"SQL-006"});
    EXPECT_EQ(r.findings[0].line_number, 2u);
    EXPECT_TRUE(r.findings[0].taint_flow);
    EXPECT_EQ(r.findings[0].confidence, 1.0);

    r = scan_content("uid = request.args.get(k)\ncursor.execute('select name from t where id = %s' % uid)\n", "app.py");
    EXPECT_EQ(ids(r), (Ids{"SQL-001", "SQL-006"}));

    // Untainted: no finding for taint rules.
    EXPECT_TRUE(scan_content("q = build()\ncursor.execute(q)\n", "app.py").findings.empty());

    // Propagation runs once, in order; matching uses the final set, so an
    // earlier line may fire for a name tainted further down.
    r = scan_content("cursor.execute(zeta)\nzeta = gamma.strip()\ngamma = request.form['a']\n", "app.py");
    EXPECT_EQ(ids(r), Ids{"SQL-006"});
    r = scan_content("beta = alpha.strip()\nalpha = gamma.lower()\ngamma = request.form['a']\ncursor.execute(beta)\n",
                     "app.py");
    EXPECT_TRUE(r.findings.empty());
    r = scan_content("beta = alpha.strip()\nalpha = gamma.lower()\ngamma = request.form['a']\ncursor.execute(alpha)\n",
                     "app.py");
    EXPECT_EQ(ids(r), Ids{"SQL-006"});
}

// Names that overlap (prefixes, suffixes, one inside another) are where an
// automaton over the names can go wrong; the plain list is the oracle.
TEST(SastScan, TaintAutomatonAgreesWithPlainNames) {
    const char* names[] = {"a", "ab", "ba", "aba", "b_a", "x", "abab", "_a"};
    const char* rhs[] = {"request.form['q']", "{} .strip()", "{}.lower()", "f({})", "1", "{} + {}", "input()"};
    std::mt19937 rng(11);
    auto pick = [&](auto& arr) { return std::string(arr[rng() % std::size(arr)]); };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> raw;
        size_t n = 1 + rng() % 12;
        for (size_t i = 0; i < n; ++i) {
            std::string r = pick(rhs);
            for (size_t at; (at = r.find("{}")) != std::string::npos;) r.replace(at, 2, pick(names));
            raw.push_back(pick(names) + (rng() % 4 ? " = " : " == ") + r);
        }
        std::vector<std::string> lhs(n);
        std::vector<std::string_view> lowered(raw.begin(), raw.end());
        std::vector<detail::LineMatch> matches;
        for (size_t i = 0; i < n; ++i) {
            matches.push_back(detail::match_line(lowered[i]));
            if (auto name = extract_assignment_lhs(raw[i])) lhs[i] = *name;
        }
        auto fast = detail::taint_passes<detail::TaintedNames>(lhs, matches, lowered);
        auto plain = detail::taint_passes<detail::TaintedNamesReference>(lhs, matches, lowered);
        for (const std::string& probe : raw) ASSERT_EQ(fast.named_in(probe), plain.named_in(probe)) << probe;
        for (const char* probe : names) ASSERT_EQ(fast.named_in(probe), plain.named_in(probe)) << probe;
    }
}

TEST(SastScan, CommentStates) {
    // Inside a block comment only CWE-798 rules fire.
    SastReport r = scan_content("/* start\nh = md5(x)\npassword = 'p'\nend */\nh = md5(y)\n", "a.js");
    EXPECT_EQ(ids(r), (Ids{"SEC-001", "CRYPTO-001"}));
    EXPECT_EQ(r.findings[0].line_number, 3u);
    EXPECT_EQ(r.findings[1].line_number, 5u);

    // A "/*" line that closes itself opens nothing.
    EXPECT_EQ(ids(scan_content("/* note */\nh = md5(y)\n", "a.js")), Ids{"CRYPTO-001"});

    // Triple quotes: an opening line starts a block; a line beginning with
    // the quotes closes it; a one-line docstring is not a comment.
    r = scan_content("\"\"\"Doc\nmd5 here\n\"\"\"\nh = md5(a)\n'''one-line md5'''\n\"\"\"\nmd5 after bare quotes\n",
                     "a.py");
    std::vector<uint64_t> lines;
    for (const SastFinding& f : r.findings) lines.push_back(f.line_number);
    EXPECT_EQ(lines, (std::vector<uint64_t>{4, 5, 7}));

    // Line comments: only CWE-798 rules, at a tenth of the confidence.
    r = scan_content("# h = md5(x)\n# password = 'p'\n", "a.py");
    ASSERT_EQ(ids(r), Ids{"SEC-001"});
    EXPECT_EQ(r.findings[0].confidence, 0.1);
    EXPECT_TRUE(scan_content("# password = 'p'\n", "tests/test_db.py").findings.empty());
}

TEST(SastScan, ConfidenceAndSuppressions) {
    struct Case {
        const char* source;
        const char* content;
        const char* rule;
        double confidence;
    } cases[] = {
        {"a.py", "h = md5(x)", "CRYPTO-001", 1.0},
        {"a.py", "h = md5(x)  # nosec", "CRYPTO-001", 0.1},
        {"a.py", "h = md5(x)  # NOQA", "CRYPTO-001", 0.1},
        {"a.js", "h = md5(x) // sast-ignore", "CRYPTO-001", 0.1},
        {"a.py", "x = request.args\ncursor.execute(x)  # nosec", "SQL-006", 0.1 * 1.2},
        {"test_a.py", "h = md5(x)", "CRYPTO-001", 0.4},
        {"test_a.py", "x = request.args\ncursor.execute(x)", "SQL-006", 0.4 * 1.2},
    };
    for (const Case& c : cases) {
        SastReport r = scan_content(c.content, c.source);
        ASSERT_TRUE(has(r, c.rule)) << c.content;
        EXPECT_EQ(get(r, c.rule).confidence, c.confidence) << c.content;
    }
    EXPECT_TRUE(scan_content("h = md5(x)  # nosec", "test_a.py").findings.empty());
}

TEST(SastScan, ExcludesOnNeighbouringLines) {
    EXPECT_FALSE(has(scan_content("h = md5(x)\n# non-cryptographic use\n", "a.py"), "CRYPTO-001"));
    EXPECT_FALSE(has(scan_content("# non-cryptographic use\nh = md5(x)\n", "a.py"), "CRYPTO-001"));
    EXPECT_TRUE(has(scan_content("# non-cryptographic use\n\nh = md5(x)\n", "a.py"), "CRYPTO-001"));
    EXPECT_FALSE(has(scan_content("password = os.environ['P']", "a.py"), "SEC-001"));
}

TEST(SastScan, DataFiles) {
    SastReport r = scan_content("password = hunter2\nmd5 = 1\n", "config.yaml");
    EXPECT_EQ(ids(r), Ids{"SEC-001"});
    EXPECT_EQ(r.findings[0].severity, Severity::Critical);
    EXPECT_TRUE(scan_content("password: hunter2\n", "config.yaml").findings.empty());
    EXPECT_TRUE(scan_content("x = request.args\nsendfile(x, param)\n", "notes.md").findings.size() == 1);
}

TEST(SastScan, SubstringMatchingQuirks) {
    EXPECT_TRUE(has(scan_content("description = encrypt(x)", "a.py"), "CRYPTO-003"));
    EXPECT_TRUE(has(scan_content("ENV DB_PASSWORD secret123", "Dockerfile"), "DOCKER-003"));
    EXPECT_EQ(get(scan_content("ENV DB_PASSWORD secret123", "Dockerfile"), "DOCKER-003").line_content,
              "[REDACTED \u2014 secret detected]");
}

// No finding shows a secret value.
TEST(SastScan, Redaction) {
    struct Case {
        const char* source;
        const char* line;
        const char* shown;
    } cases[] = {
        {"a.js", "  const API_KEY = \"sk-abc123def456ghi789\";  ", "const API_KEY = [REDACTED]"},
        {"a.py", "password = \"hunter2\"", "password = [REDACTED]"},
        {"a.py", "PASSWORD=hunter2", "PASSWORD= [REDACTED]"},
        {"a.json", "{\"api_key\": \"sk-live-abcdef\", \"q\": \"a=b\"}", "[REDACTED \u2014 secret detected]"},
        {"a.py", "config['secret'] = 'zzzzzzzz'", "[REDACTED \u2014 secret detected]"},
        {"a.yaml", "aws_secret_access_key: AKIAIOSFODNN7EXAMPLE # rotate=1", "[REDACTED \u2014 secret detected]"},
        {"a.py", "token = \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\"", "token = [REDACTED]"},
        {"a.py", "\"ghp_abcdefghijklmnopqrstuvwxyz0123456789\"", "[REDACTED \u2014 secret detected]"},
        {"a.py", "\"sk-1\"", "[REDACTED \u2014 secret detected]"},
        {"a.py", "print(\"password is\", pw_value)", "[REDACTED \u2014 secret detected]"},
        {"a.js", "console.log(`token ${tok_value}`)", "[REDACTED \u2014 secret detected]"},
        {"a.js", "localStorage.setItem('password', pw_value)", "[REDACTED \u2014 secret detected]"},
        {"a.swift", "UserDefaults.standard.set(token_value, forKey: \"token\")", "[REDACTED \u2014 secret detected]"},
        // A token or a Dockerfile "ENV name value" standing before the "=".
        {"a.py", "sk-abc123def456 = \"x\"", "[REDACTED \u2014 secret detected]"},
        {"a.py", "GHP_abcdef1234 = \"ghp_x\"", "[REDACTED \u2014 secret detected]"},
        {"Dockerfile", "ENV DB_PASSWORD hunter2 OTHER=1", "[REDACTED \u2014 secret detected]"},
        {"Dockerfile", "ENV DB_PASSWORD=hunter2", "ENV DB_PASSWORD= [REDACTED]"},
    };
    for (const Case& c : cases) {
        SastReport r = scan_content(c.line, c.source);
        ASSERT_FALSE(r.findings.empty()) << c.line;
        for (const SastFinding& f : r.findings) EXPECT_EQ(f.line_content, c.shown) << f.rule_id << ": " << c.line;
        std::string json = r.serialize();
        for (const char* secret : {"abc123", "hunter2", "abcdef", "zzzz", "AKIA", "ghp_abc", "sk-1", "pw_value",
                                   "tok_value", "token_value"})
            EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
    }
    // Other findings on a secret line are redacted too.
    SastReport r = scan_content("secret_md5 = \"5f4dcc3b5aa765d61d8327deb882cf99\"", "a.py");
    EXPECT_EQ(ids(r), (Ids{"SEC-006", "CRYPTO-001"}));
    for (const SastFinding& f : r.findings) EXPECT_EQ(f.line_content, "secret_md5 = [REDACTED]");
    // Lines without a secret keep their text.
    EXPECT_EQ(scan_content("  h = md5(x)  ", "a.py").findings[0].line_content, "h = md5(x)");
}

// Lines that carry a secret somewhere a plain "text before =" cut would
// show it: the secret appears in no field of the report, in part or whole
// (no 5-byte piece of it).
TEST(SastScan, NoFindingShowsTheSecret) {
    struct Case {
        const char* source;
        const char* content;
        const char* secret;
    } cases[] = {
        {"a.sh", "mysql -u root --password Zq9S3cr3t --host=db", "Zq9S3cr3t"},
        {"a.sh", "sshpass -p Kx7pQ2wLm ssh host # password opts=1", "Kx7pQ2wLm"},
        {"a.py", "# the password is Hv4rT9bZq, so set x=1", "Hv4rT9bZq"},
        {"a.py", "secret Wq8nV3cXz; a=b", "Wq8nV3cXz"},
        {"a.sql", "ALTER USER bob WITH PASSWORD Pm5sK8dRt; -- a=1", "Pm5sK8dRt"},
        {"a.ini", "[db] password Jt6yH2gFs ; x=1", "Jt6yH2gFs"},
        {"a.py", "password \u201cLr3eW7uNv\u201d x=1", "Lr3eW7uNv"},
        // A secret rule matched but was excluded by a neighbouring line: the
        // command-injection finding on that line still hides the password.
        {"a.py", "load_dotenv()\npassword = \"Bn4mQ8xZc\"; os.system(\"mysql -p\" + password)\n", "Bn4mQ8xZc"},
        // Credential material under rules that are not secret rules.
        {"a.py", "h = md5(x)  # key Ya7Rb9Qc1Xd3We5Vf7Ug9Th1Si3Rj5Pk7Ol9", "Ya7Rb9Qc1Xd3We5Vf7Ug9Th1Si3Rj5Pk7Ol9"},
        {"a.py", "c = RC4.new(b'Ga1Hb2Ic3Jd4Ke5Lf6Mg7Nh8Oi9Pj0Qk1Rl2')", "Ga1Hb2Ic3Jd4Ke5Lf6Mg7Nh8Oi9Pj0Qk1Rl2"},
        {"a.py", "requests.get('http://h/md5', headers={'Authorization': 'Bearer Tk9Xy2Wv'})", "Tk9Xy2Wv"},
        {"a.py", "requests.get(url_md5, headers={'Authorization': 'Basic dXNlcjpwYXNz'})", "dXNlcjpwYXNz"},
        {"a.py", "md5(open('postgres://admin:Qw3rTy7u@db/x').read())", "Qw3rTy7u"},
        {"a.py", "os.system('curl -u admin:Fg5hJk8l http://h')", "Fg5hJk8l"},
        {"a.py", "os.system('mysql -pVb6nM3zx db')", "Vb6nM3zx"},
        {"a.py", "os.system('mysql --password=Cx4vB7nm db')", "Cx4vB7nm"},
        // Lines of a private key: "md5" or "rc4" in random base64, including
        // a short last line with padding that looks like "name=".
        {"a.py",
         "key = '''\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAmd5Qx\nq8Zrc4x==\n"
         "-----END RSA PRIVATE KEY-----\n'''\n",
         "q8Zrc4x"},
        {"a.py", "KEY = '-----BEGIN PRIVATE KEY-----Rc4mD5Zx9Qw2-----END PRIVATE KEY-----'", "Rc4mD5Zx9Qw2"},
        // Names that start a token, or hold one, are not shown before "=".
        {"a.py", "sk-Ab3dE6gH9jK2 = \"x\"", "Ab3dE6gH9jK2"},
        {"a.py", "x9Kp2Lm4Nq6Rs8Tv0Wx2Yz4Ab6Cd8Ef0Gh = 'password'", "x9Kp2Lm4Nq6Rs8Tv0Wx2Yz4Ab6Cd8Ef0Gh"},
    };
    for (const Case& c : cases) {
        SastReport r = scan_content(c.content, c.source);
        ASSERT_FALSE(r.findings.empty()) << c.content;
        const std::string secret = c.secret;
        std::vector<std::string> fields = {r.source, r.serialize(), r.top_fix.value_or("")};
        for (const SastFinding& f : r.findings)
            for (const std::string* field : {&f.rule_id, &f.category, &f.line_content, &f.description, &f.fix})
                fields.push_back(*field);
        for (const std::string& field : fields)
            for (size_t i = 0; i + 5 <= secret.size(); ++i)
                EXPECT_EQ(field.find(secret.substr(i, 5)), std::string::npos)
                    << secret.substr(i, 5) << " of " << c.content << " in " << field;
    }
}

// Assignment targets keep their text before "="; everything else is fixed.
TEST(SastScan, RedactionKeepsOnlyAssignmentTargets) {
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"disk-password = 1", "disk-password = [REDACTED]"},
        {"export const API_TOKEN = 'x'", "export const API_TOKEN = [REDACTED]"},
        {"ARG DB_PASSWORD=x", "ARG DB_PASSWORD= [REDACTED]"},
        {"self.password = 'x'", "self.password = [REDACTED]"},
        {"$password = 'x'", "$password = [REDACTED]"},
        {"private static final PASSWORD = 'x'", "private static final PASSWORD = [REDACTED]"},
        {"String password = 'x'", "[REDACTED \u2014 secret detected]"},
        {"a..b = 'x'", "[REDACTED \u2014 secret detected]"},
        {"ghp_x = 1", "[REDACTED \u2014 secret detected]"},
        {"mysql -u root --password S --host=db", "[REDACTED \u2014 secret detected]"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::redact_line(c.line), c.shown) << c.line;
    EXPECT_EQ(detail::redact_line("abc=1", true), "[REDACTED \u2014 secret detected]");
    // A secret line with "disk-password" shows the name, a word-start token not.
    EXPECT_EQ(scan_content("disk-password = 1", "a.py").findings.at(0).line_content, "disk-password = [REDACTED]");
}

TEST(SastScan, CredentialMaterial) {
    for (const char* line : {"x = 'postgres://u:p@h/db'", "mysql -pabc", "curl -u a:b h", "--password x",
                             "Authorization: Bearer abc", "BASIC   dXNlcjpwYXNz", "basic am9objpzZWNyZXQ=",
                             "aaaabbbbccccddddaaaabbbbccccdddd"})
        EXPECT_TRUE(detail::carries_credential(line)) << line;
    for (const char* line : {"h = md5(x)", "https://host/path@v1", "x = a-p", "the basic idea", "Basic Auth",
                             "aaaabbbbccccddddaaaabbbbccccddd", "--verbose", "-u root"})
        EXPECT_FALSE(detail::carries_credential(line)) << line;

    detail::PrivateKeyLines keys;
    std::vector<bool> got;
    for (const char* l : {"x = 1", "-----begin ec private key-----", "abc", "-----end ec private key-----", "y = 2"})
        got.push_back(keys.next(l));
    EXPECT_EQ(got, (std::vector<bool>{false, true, true, true, false}));
}

// The streaming scan against the whole-content scan, on random lines drawn
// from the texts that matter: patterns with their required and excluded
// texts on neighbouring lines, taint sources and propagation, comment
// states, key blocks, CRLF endings and non-ASCII text.
TEST(SastScan, StreamingAgreesWithTheWholeContentScan) {
    const char* pieces[] = {
        "h = md5(x)", "password = 'p'", "load_dotenv()", "x = request.args.get('k')", "y = x.strip()",
        "cursor.execute(y)", "cursor.execute(z)", "os.system(\"mysql -p\" + password)", "/* open", "close */",
        "\"\"\"doc", "# non-cryptographic use", "-----BEGIN RSA PRIVATE KEY-----", "MIIEmd5rc4==",
        "-----END RSA PRIVATE KEY-----", "eval(input())", "\xC3\x89TAT = md5(\xC3\xA9t\xC3\xA9)", "", "   ",
        "token = 'ghp_abc' # nosec", "q = f\"select * from t where a={y}\"", "subprocess.call(y, shell=True)",
        "pickle.loads(data)", "requests.get(u, verify=False)", "z = y.lower()",
    };
    const char* sources[] = {"a.py", "test_a.py", "a.js", "config.yaml", "Dockerfile", "a.sh", "x"};
    std::mt19937_64 rng(13);
    for (int round = 0; round < 300; ++round) {
        std::string content;
        const size_t n = rng() % 14;
        for (size_t i = 0; i < n; ++i) {
            content += pieces[rng() % std::size(pieces)];
            content += rng() % 5 == 0 ? "\r\n" : "\n";
        }
        if (rng() % 3 == 0 && !content.empty()) content.pop_back();
        const char* source = sources[rng() % std::size(sources)];
        ASSERT_EQ(scan_content(content, source).serialize(), reference::scan_content(content, source).serialize())
            << source << "\n" << content;
    }
}

TEST(SastScan, OrderRiskScoreAndTopFix) {
    SastReport r = scan_content("DB_PASSWORD = 'x'", "a.py");
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.risk_score, 9.07);  // S = 9.5
    EXPECT_EQ(r.critical_count, 1u);
    EXPECT_EQ(r.top_fix,
              "[SEC-001] Hardcoded password detected. Credentials must never be embedded in source code. \u2014 "
              "Use environment variables or a secrets manager (Vault, AWS Secrets Manager). Reference via os.environ "
              "or std::env::var.");

    // Medium on line 2, High on line 4: the High finding comes first.
    r = scan_content("a = 1\nmode = 'ecb'\nb = 2\nh = sha1(x)\n", "a.py");
    ASSERT_EQ(ids(r), (Ids{"CRYPTO-002", "CRYPTO-007"}));
    EXPECT_EQ(r.findings[0].line_number, 4u);
    EXPECT_EQ(r.findings[1].line_number, 2u);
    EXPECT_TRUE(r.top_fix->starts_with("[CRYPTO-002] "));
    EXPECT_EQ(r.high_count, 1u);
    EXPECT_EQ(r.medium_count, 1u);
    // S = 6.5 + 3.0 = 9.5
    EXPECT_EQ(r.risk_score, 9.07);

    // Within a severity, earlier lines first; taint weighs 1.3.
    r = scan_content("h = sha1(x)\nx = request.args\ncursor.execute(x)\nh = md5(x)\n", "a.py");
    EXPECT_EQ(ids(r), (Ids{"SQL-006", "CRYPTO-002", "CRYPTO-001"}));
    // S = 1.3 * 9.5 + 6.5 + 6.5 = 25.35: 10 * (1 - e^-6.3375) = 9.9823...
    EXPECT_EQ(r.risk_score, 9.98);

    // The score caps at 10 and rounds to two decimals.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "password = 'x'\n";
    EXPECT_EQ(scan_content(many, "a.py").risk_score, 10.0);
    r = scan_content("h = md5(x)  # nosec", "a.py");  // S = 0.65
    EXPECT_EQ(r.risk_score, 1.5);
}

TEST(SastReportJson, KeysInDeclarationOrder) {
    SastReport r = scan_content("h = md5(x)\n", "a.py");
    EXPECT_EQ(r.serialize(),
              "{\"source\":\"a.py\",\"findings\":[{\"rule_id\":\"CRYPTO-001\",\"cwe\":327,\"severity\":\"High\","
              "\"category\":\"Insecure Cryptography\",\"line_number\":1,\"line_content\":\"h = md5(x)\","
              "\"confidence\":1.0,\"description\":\"MD5 used \u2014 broken cryptographic hash. Collisions are "
              "trivially constructable.\",\"fix\":\"Replace with SHA-256 (hashlib.sha256) for integrity, or "
              "bcrypt/argon2 for password hashing.\",\"taint_flow\":false}],\"risk_score\":8.03,"
              "\"critical_count\":0,\"high_count\":1,\"medium_count\":0,\"low_count\":0,\"info_count\":0,"
              "\"top_fix\":\"[CRYPTO-001] MD5 used \u2014 broken cryptographic hash. Collisions are trivially "
              "constructable. \u2014 Replace with SHA-256 (hashlib.sha256) for integrity, or bcrypt/argon2 for "
              "password hashing.\"}");
    EXPECT_EQ(scan_content("", "x\"y").serialize(),
              "{\"source\":\"x\\\"y\",\"findings\":[],\"risk_score\":0.0,\"critical_count\":0,\"high_count\":0,"
              "\"medium_count\":0,\"low_count\":0,\"info_count\":0,\"top_fix\":null}");
}

}  // namespace
}  // namespace corvane::sast
