# SPDX-License-Identifier: MIT
# Doxygen's input filter for the installed headers: their plain // comments, as the
# project writes them, made the documentation Doxygen reads, so that the headers
# stay as their readers know them.
#
#   - the lines after the licence line, before the include guard: the file's own
#     documentation (\file), the text before "Use:" its brief;
#   - a block of comment lines right above a declaration, outside any function
#     body: that declaration's documentation (/** ... */, the first sentence the
#     brief, as JAVADOC_AUTOBRIEF reads it);
#   - a comment after a declaration on its line (an enumerator, a member), and the
#     comment lines below it that start in its column: that declaration's (/**<).
# Comments inside function bodies, above preprocessor lines, closing braces or
# access specifiers, or apart from what follows by a blank line stay comments.
# Doxygen's special characters in the text are escaped: it is plain text.
#
# Each output line stands for the input line of the same number, so that Doxygen's
# line numbers are the header's.

function escaped(text) {
    gsub(/\\/, "\\\\", text)
    gsub(/[@<>&%#$]/, "\\\\&", text)
    # A comment's end inside the text would end the block.
    gsub(/\*\//, "*\\/", text)
    return text
}

# The line without string and character literals, which may hold braces or //.
function code(line,    out, i, c, quote) {
    out = ""
    quote = ""
    for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (quote != "") {
            if (c == "\\") { i++; continue }
            if (c == quote) quote = ""
            out = out " "
            continue
        }
        if (c == "\"" || c == "'") { quote = c; out = out " "; continue }
        out = out c
    }
    return out
}

# Where the comment of a line starts (after code), or 0.
function commentAt(line,    plain) {
    plain = code(line)
    return index(plain, "//")
}

function isCommentLine(line) {
    return line ~ /^[ \t]*\/\//
}

function commentText(line) {
    sub(/^[ \t]*\/\/ ?/, "", line)
    return line
}

# Whether a declaration may be documented by what stands above it.
function isDeclaration(line) {
    if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*#/ || line ~ /^[ \t]*}/ || line ~ /^[ \t]*\/\//)
        return 0
    if (line ~ /^[ \t]*(public|protected|private|signals|Q_SIGNALS)[ \t]*(slots|Q_SLOTS)?[ \t]*:/)
        return 0
    return 1
}

# Counts braces of a code line and keeps which open scope is a declaration's
# (a class, struct, union, enum, namespace or extern block) and which a body's.
function track(line,    plain, i, c) {
    plain = code(line)
    if (commentAt(line) > 0)
        plain = substr(plain, 1, commentAt(line) - 1)
    head = head " " plain
    for (i = 1; i <= length(plain); i++) {
        c = substr(plain, i, 1)
        if (c == "{") {
            depth++
            scope[depth] = (head ~ /(^|[^A-Za-z0-9_])(class|struct|union|enum|namespace)([^A-Za-z0-9_]|$)/ || head ~ /extern[ \t]+$/) ? "decl" : "body"
            head = ""
        } else if (c == "}") {
            if (depth > 0) depth--
            head = ""
        } else if (c == ";") {
            head = ""
        }
    }
}

function inDeclarations() {
    return depth == 0 || scope[depth] == "decl"
}

{ lines[NR] = $0 }

END {
    depth = 0
    head = ""
    n = NR
    i = 1
    # The licence line, then the file's own lines: its documentation, line for line.
    if (lines[1] ~ /^\/\/ SPDX-License-Identifier:/) {
        i = 2
        while (i <= n && isCommentLine(lines[i])) i++
        if (i == 2) {
            print ""
        } else {
            print "/** \\file"
            details = 0
            for (k = 2; k < i; k++) {
                text = escaped(commentText(lines[k]))
                if (k == 2) text = "\\brief " text
                else if (text ~ /^Use:/ && !details) { text = "\\details " text; details = 1 }
                print " * " text (k == i - 1 ? " */" : "")
            }
        }
    } else {
        i = 1
    }
    for (; i <= n; i++) {
        line = lines[i]
        if (isCommentLine(line)) {
            start = i
            while (i <= n && isCommentLine(lines[i])) i++
            documents = inDeclarations() && i <= n && isDeclaration(lines[i])
            for (k = start; k < i; k++) {
                if (!documents) print lines[k]
                else if (k == start && k == i - 1) print "/** " escaped(commentText(lines[k])) " */"
                else if (k == start) print "/** " escaped(commentText(lines[k]))
                else if (k == i - 1) print " * " escaped(commentText(lines[k])) " */"
                else print " * " escaped(commentText(lines[k]))
            }
            i--
            continue
        }
        at = commentAt(line)
        before = substr(line, 1, at - 1)
        if (at > 0 && inDeclarations() && line !~ /^[ \t]*#/ && before !~ /^[ \t]*[{};]*[ \t]*$/) {
            track(line)
            # The comment lines below that start where this comment does go on with it.
            last = i
            while (last < n && isCommentLine(lines[last + 1]) && index(lines[last + 1], "//") == at) last++
            text = substr(line, at + 2)
            sub(/^ /, "", text)
            print before "/**< " escaped(text) (last == i ? " */" : "")
            for (k = i + 1; k <= last; k++)
                print " * " escaped(commentText(lines[k])) (k == last ? " */" : "")
            i = last
            continue
        }
        track(line)
        print line
    }
}
