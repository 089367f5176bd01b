import re, html, sys
for f in sys.argv[1:]:
    t = open(f).read()
    body = t[t.find('<article'):t.find('</article>')]
    body = re.sub(r'<script.*?</script>', '', body, flags=re.S)
    txt = html.unescape(re.sub(r'<[^>]+>', '', body))
    print(re.sub(r'\n\s*\n+', '\n', txt))
