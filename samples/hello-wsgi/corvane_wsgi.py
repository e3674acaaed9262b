# The sample application that scripts/run.sh serves: every request gets the
# same short greeting.
BODY = b"Hello from the CorvaneAgent sample app\n"


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(len(BODY)))])
    return [BODY]
