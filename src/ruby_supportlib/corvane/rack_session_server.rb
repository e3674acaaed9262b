# frozen_string_literal: true

# Serves a Rack 2 application over the session protocol: a 4-byte
# big-endian length, NUL-terminated names and values, then the body; the
# application answers in HTTP/1.1. One request at a time; one IO.select
# watches the listener, standard input and the idle kept-alive connections,
# so an idle connection never blocks accepting. Shared by rack-loader.rb and
# the processes that rack-preloader.rb forks.
require 'socket'
require 'stringio'
require 'tempfile'
require 'uri' # Rack::Lint and many applications expect it loaded
require 'rack'
require_relative 'handshake'

module Corvane
  class RackSessionServer
    MAX_HEAD_SIZE = 1024 * 1024
    READ_SIZE = 65_536
    MEMORY_BODY_LIMIT = 1024 * 1024
    CONNECT_PASSWORD = 'CORVANE_CONNECT_PASSWORD'
    STATUS_WITHOUT_BODY = [204, 304].freeze
    CRLF = "\r\n"
    HTTPS_ON = %w[on 1 yes].freeze
    NOTHING = ''.b.freeze
    # How the head treats each of the application's header names, keyed by
    # the name as given, so that the common names are classified once.
    HEADER_KIND_CACHE_LIMIT = 256

    # The connection ended, or sent something unusable (message: why).
    class ClientGone < StandardError; end

    def initialize(app, listener, stdin = $stdin)
      @app = app
      @listener = listener.server
      @stdin = stdin
      @pending = {} # connection => bytes received beyond its last request
      @env_base = {
        'rack.version' => Rack::VERSION,
        'rack.errors' => $stderr,
        'rack.multithread' => false,
        'rack.multiprocess' => true,
        'rack.run_once' => false,
        'rack.hijack?' => false,
        'rack.url_scheme' => 'http'
      }.freeze
      @status_lines = {} # status => its frozen status line
      @header_kinds = {} # header name => :skip, :connection, :length, :encoding or :other
    end

    def self.properties(listener)
      [{ 'address' => listener.address, 'protocol' => 'session', 'concurrency' => 1,
         'accept_http_requests' => true }]
    end

    # Serves until Stop (standard input's end of file or SIGTERM).
    def run
      watched = [@listener, @stdin] # and the idle connections after them
      loop do
        readable, = IO.select(watched)
        readable.each do |io|
          if io.equal?(@stdin)
            StdinWatch.check(@stdin)
          elsif io.equal?(@listener)
            # Served once it sends something, so a silent client never
            # holds up the others.
            conn = accept
            watched << conn if conn
          else
            watched.delete(io)
            watched << io if serve_pending(io)
          end
        end
      end
    end

    private

    def accept
      @listener.accept_nonblock
    rescue IO::WaitReadable, SystemCallError
      nil
    end

    # Serves the request that made conn readable, then any that were
    # pipelined behind it; true when the connection stays open.
    def serve_pending(conn)
      while serve_connection(conn)
        return true unless @pending.key?(conn)
      end
      false
    end

    # One request; true when the connection stays open for the next.
    def serve_connection(conn)
      return true if serve_request(conn)

      close(conn)
      false
    rescue ClientGone => e
      $stderr.puts "Closing a connection: #{e.message}" unless e.message == e.class.name
      close(conn)
      false
    rescue Stop
      close(conn)
      raise
    rescue SystemCallError, IOError
      close(conn)
      false
    rescue StandardError => e # the application failed while its body was written
      $stderr.puts "#{e.class}: #{e.message}\n#{(e.backtrace || []).join("\n")}"
      close(conn)
      false
    end

    def close(conn)
      @pending.delete(conn)
      conn.close_write
    rescue SystemCallError, IOError
      nil
    ensure
      conn.close unless conn.closed?
    end

    # Waits for data on conn while watching standard input; nil at the end.
    def recv(conn)
      loop do
        begin
          return conn.read_nonblock(READ_SIZE)
        rescue IO::WaitReadable
          readable, = IO.select([conn, @stdin])
          StdinWatch.check(@stdin) if readable.include?(@stdin)
        rescue EOFError, Errno::ECONNRESET
          return nil
        end
      end
    end

    # The first read's own string is the buffer (read_nonblock gives a new
    # binary one each time); most heads come whole in it.
    def read_head(conn)
      buf = @pending.delete(conn) || recv(conn) or raise ClientGone
      while buf.bytesize < 4
        data = recv(conn) or raise ClientGone, 'connection closed inside a request head'
        buf << data
      end
      size = buf.unpack1('N')
      raise ClientGone, "request head of #{size} bytes is over the limit of #{MAX_HEAD_SIZE}" if size > MAX_HEAD_SIZE

      while buf.bytesize < 4 + size
        data = recv(conn) or raise ClientGone, 'connection closed inside a request head'
        buf << data
      end
      extra = buf.bytesize - 4 - size
      [parse_pairs(buf.byteslice(4, size)), extra.zero? ? NOTHING : buf.byteslice(4 + size, extra)]
    end

    def parse_pairs(head)
      raise ClientGone, 'malformed request head: not NUL-terminated' unless head.end_with?("\0")

      items = head.split("\0", -1)
      items.pop
      raise ClientGone, 'malformed request head: a name without a value' if items.size.odd?

      Hash[*items]
    end

    def serve_request(conn)
      pairs, rest = read_head(conn)
      if pairs['REQUEST_METHOD'] == 'OOBW'
        GC.start
        return false
      end
      pairs.delete(CONNECT_PASSWORD)
      env = @env_base.merge(pairs)
      chunked = chunked?(env)
      length = chunked ? 0 : content_length(env)
      env['rack.input'] = read_body(conn, rest, length, chunked)
      dechunked(env) if chunked
      env['rack.url_scheme'] = 'https' if HTTPS_ON.include?(env['HTTPS'])
      upgrade = env['HTTP_CONNECTION'].to_s.casecmp?('upgrade')
      keep = !chunked && length.zero? && !upgrade
      keep = respond(conn, env, keep)
      @pending[conn] = rest if keep && !rest.empty? # a pipelined next request
      keep
    end

    # Chunked is the last coding of a body framed by its chunks.
    def chunked?(env)
      coding = env['HTTP_TRANSFER_ENCODING'] or return false
      coding.split(',').last.to_s.strip.casecmp?('chunked')
    end

    # The body is read whole: the application reads it by CONTENT_LENGTH,
    # as it would behind any server that de-chunks it, and no longer sees
    # the chunked coding (the others, if any, are still on the body).
    def dechunked(env)
      env['CONTENT_LENGTH'] = env['rack.input'].size.to_s
      others = env['HTTP_TRANSFER_ENCODING'].split(',')[0...-1].map(&:strip).reject(&:empty?)
      if others.empty?
        env.delete('HTTP_TRANSFER_ENCODING')
      else
        env['HTTP_TRANSFER_ENCODING'] = others.join(', ')
      end
    end

    def content_length(env)
      text = env['CONTENT_LENGTH']
      return 0 if text.nil? || text.empty?
      raise ClientGone, 'malformed CONTENT_LENGTH' unless text =~ /\A\d+\z/

      text.to_i
    end

    # rack.input must be rewindable (Rack 2): the body is read whole, into
    # memory up to a limit and into an unlinked temporary file beyond it.
    def read_body(conn, rest, length, chunked)
      return StringIO.new(NOTHING) unless chunked || length.positive?

      input = StringIO.new(String.new(encoding: Encoding::BINARY))
      if chunked
        Dechunker.new(rest, -> { recv(conn) }).each { |piece| input = append(input, piece) }
      elsif length.positive?
        input = append(input, rest.byteslice(0, length))
        remaining = length - input.size
        while remaining.positive?
          data = recv(conn) or raise ClientGone, 'connection closed inside a request body'
          piece = data.bytesize > remaining ? data.byteslice(0, remaining) : data
          input = append(input, piece)
          remaining -= piece.bytesize
        end
      end
      input.rewind
      input
    end

    def append(input, piece)
      if input.is_a?(StringIO) && input.size + piece.bytesize > MEMORY_BODY_LIMIT
        file = Tempfile.new('corvane-body')
        file.unlink
        file.binmode
        file.write(input.string)
        input = file
      end
      input.write(piece)
      input
    end

    def respond(conn, env, keep)
      status, headers, body = call_app(env)
      status = status.to_i
      may_have_body = status >= 200 && !STATUS_WITHOUT_BODY.include?(status)
      with_body = may_have_body && env['REQUEST_METHOD'] != 'HEAD'
      head, framed, keep = build_head(status, headers, keep)
      pieces = body.is_a?(Array) ? body : nil
      if !framed && pieces && may_have_body
        head << "Content-Length: #{pieces.sum(&:bytesize)}\r\n"
        framed = true
      end
      # A body of unknown length goes chunked: its last chunk tells the
      # core that it is complete, so that one cut short by a failure
      # cannot pass for a whole one.
      chunked = with_body && !framed
      head << "Transfer-Encoding: chunked\r\n" if chunked
      head << "Connection: close\r\n" unless keep
      head << CRLF
      if chunked
        write_chunked(conn, head, body)
      else
        write_response(conn, head, pieces, body, with_body)
      end
      keep
    ensure
      body.close if body.respond_to?(:close)
    end

    def call_app(env)
      @app.call(env)
    rescue Stop
      raise
    rescue Exception => e # rubocop:disable Lint/RescueException
      $stderr.puts "#{e.class}: #{e.message}\n#{(e.backtrace || []).join("\n")}"
      [500, { 'Content-Length' => '0', 'Connection' => 'close' }, []]
    end

    def build_head(status, headers, keep)
      head = status_line(status).dup
      framed = false
      headers.each do |name, value|
        case header_kind(name)
        when :skip
          next
        when :connection
          # Ours to decide; the application can only ask for a close.
          keep = false if value.to_s.casecmp?('close')
          next
        when :length
          framed = true
        when :encoding
          # Framed by the application, which ends the body visibly only
          # when the last coding is chunked; otherwise the close ends it.
          framed = true
          keep = false unless value.to_s.downcase.rstrip.end_with?('chunked')
        end
        append_header(head, name.to_s, value.to_s)
      end
      [head, framed, keep]
    end

    def status_line(status)
      @status_lines[status] ||=
        "HTTP/1.1 #{status} #{Rack::Utils::HTTP_STATUS_CODES[status] || 'Unknown'}\r\n".b.freeze
    end

    def header_kind(name)
      kind = @header_kinds[name]
      return kind if kind

      lower = name.to_s.downcase
      kind = if lower.start_with?('rack.') then :skip
             elsif lower == 'connection' then :connection
             elsif lower == 'content-length' then :length
             elsif lower == 'transfer-encoding' then :encoding
             else :other
             end
      @header_kinds[name.frozen? ? name : name.dup.freeze] = kind if @header_kinds.size < HEADER_KIND_CACHE_LIMIT
      kind
    end

    # One line per line of the value (none for an empty one); bytes as
    # given whatever their strings' encodings (head stays binary).
    def append_header(head, name, value)
      name = name.b unless name.ascii_only?
      if value.empty? || value.include?("\n")
        value.split("\n").each { |v| head << name << ': ' << v.b << CRLF }
      else
        head << name << ': ' << (value.ascii_only? ? value : value.b) << CRLF
      end
    end

    # Head and body in one write when the body is an array.
    def write_response(conn, head, pieces, body, with_body)
      if pieces
        pieces.each { |piece| head << (piece.ascii_only? ? piece : piece.b) } if with_body
        conn.write(head)
        return
      end
      unless with_body
        conn.write(head)
        return
      end
      first = true
      body.each do |piece|
        next if piece.empty?

        if first
          conn.write(head + piece.b)
          first = false
        else
          conn.write(piece)
        end
      end
      conn.write(head) if first
    end

    LAST_CHUNK = "0\r\n\r\n"

    # Each piece as one chunk, written as the body yields it; the head goes
    # with the first piece, the last chunk only after the whole body.
    def write_chunked(conn, head, body)
      body.each do |piece|
        next if piece.empty?

        size_line = "#{piece.bytesize.to_s(16)}\r\n"
        if head
          conn.write(head, size_line, piece, CRLF)
          head = nil
        else
          conn.write(size_line, piece, CRLF)
        end
      end
      conn.write(head || '', LAST_CHUNK)
    end

    # Decodes a chunked body read from a source of byte strings (nil at
    # the end, or after a reset). A source that ends before the last chunk
    # raises ClientGone: the application never sees a cut body as whole.
    class Dechunker
      def initialize(buffered, source)
        @buf = buffered.b
        @source = source
      end

      def each
        loop do
          size = Integer(read_line.split(';', 2).first.strip, 16)
          if size.zero?
            nil until read_line.empty?
            return
          end
          while size.positive?
            fill if @buf.empty?
            piece = @buf.byteslice(0, size)
            @buf = @buf.byteslice(piece.bytesize..-1)
            size -= piece.bytesize
            yield piece
          end
          read_line
        end
      rescue ArgumentError
        raise ClientGone, 'malformed chunked body'
      end

      private

      def fill
        data = @source.call or raise ClientGone, 'connection closed inside a chunked request body'
        @buf << data
      end

      def read_line
        until (i = @buf.index(CRLF))
          raise ClientGone, 'chunk size line too long' if @buf.bytesize > MAX_HEAD_SIZE

          fill
        end
        line = @buf.byteslice(0, i)
        @buf = @buf.byteslice(i + 2..-1)
        line
      end
    end
  end
end
