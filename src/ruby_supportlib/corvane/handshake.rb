# The application side of the spawn handshake, shared by the Ruby loaders
# and the preloader: reads args.json of a spawn work directory and writes
# step states and times, error details, properties.json and the finish byte
# into it. Every file is written under a dot-name and renamed, so the core
# never reads half a file. Also the standard-input watch: its end of file
# (or SIGTERM) means stop.
require 'json'
require 'tmpdir'
require 'socket'

module Corvane
  # Raised when standard input reaches end of file or SIGTERM arrives. Not
  # a StandardError, so that an application's plain rescue lets it pass.
  class Stop < Exception; end # rubocop:disable Lint/InheritException

  UNIX_PATH_MAX = 107

  module StdinWatch
    # Raises Stop when standard input (polled readable) is at end of file;
    # other input is discarded.
    def self.check(io = $stdin)
      io.read_nonblock(4096)
    rescue IO::WaitReadable
      nil
    rescue EOFError, SystemCallError, IOError
      raise Stop
    end

    def self.wait(seconds, io = $stdin)
      check(io) if IO.select([io], nil, nil, seconds)
    end

    def self.trap_sigterm
      trap('TERM') { raise Stop }
    end
  end

  class WorkDir
    attr_reader :path, :args, :current_step

    # `args`: the parsed args.json when the caller has read it already.
    def initialize(path, args = nil)
      @path = path
      @args = args || JSON.parse(File.read(File.join(path, 'args.json')))
      @current_step = nil
    end

    def self.monotonic_text
      format('%f', Process.clock_gettime(Process::CLOCK_MONOTONIC))
    end

    # Gives the process the title that args.json names (if any), followed
    # by the application root, so that process listings tell apps apart.
    def set_process_title(suffix = '')
      title = @args['process_title']
      return if title.nil? || title.empty?

      Process.setproctitle("#{title}#{suffix}: #{@args['app_root'] || Dir.pwd}")
    end

    def begin_step(step)
      @current_step = step
      dir = step_dir(step)
      write(dir, 'begin_time_monotonic', WorkDir.monotonic_text)
      write(dir, 'state', 'STEP_IN_PROGRESS')
    end

    def end_step(step, state = 'STEP_PERFORMED')
      dir = step_dir(step)
      write(dir, 'end_time_monotonic', WorkDir.monotonic_text)
      write(dir, 'state', state)
      @current_step = nil if @current_step == step
    end

    # A step begun and ended at once (for example by a preloader on behalf
    # of the process it forks).
    def record_step(step)
      begin_step(step)
      end_step(step)
    end

    def write_properties(sockets)
      write(File.join(@path, 'response'), 'properties.json', JSON.generate('sockets' => sockets))
    end

    # The environment in the form of env(1)'s output, for a process that
    # the spawn-env-setupper did not dump (one forked by the preloader).
    def write_envvars(env = ENV)
      write(File.join(@path, 'envdump'), 'envvars', env.map { |name, value| "#{name}=#{value}\n" }.join)
    end

    def write_error(category, summary, details)
      dir = File.join(@path, 'response', 'error')
      write(dir, 'category', category)
      write(dir, 'summary', summary)
      write(dir, 'advanced_problem_details', details)
    end

    # Opens the finish FIFO once the core reads it and writes one byte. When
    # the core does not read yet, the open blocks in a thread of its own
    # while standard input is watched: its end of file releases the open
    # (by opening the FIFO's other end ourselves) and stops.
    def signal_finish(byte, stdin = $stdin)
      fifo = File.join(@path, 'response', 'finish')
      begin
        File.open(fifo, File::WRONLY | File::NONBLOCK) { |f| f.syswrite(byte) }
        return
      rescue Errno::ENXIO
        nil
      end
      signal_finish_when_read(fifo, byte, stdin)
    end

    def signal_finish_when_read(fifo, byte, stdin)
      done_reader, done_writer = IO.pipe
      opener = Thread.new do
        Thread.current.report_on_exception = false
        File.open(fifo, File::WRONLY) { |f| f.syswrite(byte) }
      ensure
        done_writer.close
      end
      begin
        StdinWatch.check(stdin) until IO.select([stdin, done_reader])[0].include?(done_reader)
      rescue Stop
        release_finish_opener(fifo, opener)
        raise
      end
      opener.value
    ensure
      done_reader&.close
    end

    def release_finish_opener(fifo, opener)
      File.open(fifo, File::RDONLY | File::NONBLOCK) { opener.join }
    rescue StandardError
      nil
    end

    # Records a failed start-up: the running step errored, the category,
    # "<Class>: <message>" as summary (also on standard error), the
    # backtrace as details, and "0" to the finish FIFO.
    def report_failure(error, stdin = $stdin, fallback_step = 'subprocess_wrapper_preparation')
      summary = "#{error.class}: #{error.message}"
      details = ([summary] + (error.backtrace || [])).join("\n")
      $stderr.puts "Error: #{summary}"
      $stderr.puts details
      $stderr.flush
      end_step(@current_step || fallback_step, 'STEP_ERRORED')
      write_error(WorkDir.error_category(error), summary, details)
      signal_finish('0', stdin)
    rescue SystemCallError, IOError, Stop
      nil
    end

    FILE_SYSTEM_ERRNOS = [Errno::ENOENT, Errno::EACCES, Errno::ENOTDIR, Errno::EISDIR,
                          Errno::ELOOP, Errno::EPERM, Errno::EROFS].freeze

    def self.error_category(error)
      case error
      when *FILE_SYSTEM_ERRNOS then 'FILE_SYSTEM_ERROR'
      when SystemCallError then 'OPERATING_SYSTEM_ERROR'
      when IOError then 'IO_ERROR'
      else
        defined?(Timeout::Error) && error.is_a?(Timeout::Error) ? 'TIMEOUT_ERROR' : 'INTERNAL_ERROR'
      end
    end

    private

    def step_dir(step)
      File.join(@path, 'response', 'steps', step)
    end

    def write(dir, name, text)
      return unless File.directory?(dir)

      tmp = File.join(dir, ".#{name}")
      File.open(tmp, File::WRONLY | File::CREAT | File::TRUNC | File::NOFOLLOW, 0o600) do |f|
        f.write(text)
      end
      File.rename(tmp, File.join(dir, name))
    end
  end

  # A listening Unix socket at <socket_dir>/<kind>.<gupid>, or in a private
  # directory of its own when the spawn has no socket directory; never in
  # the work directory. Closing removes the socket and the directory.
  class UnixListener
    attr_reader :path, :server

    def initialize(args, kind)
      @private_dir = nil
      socket_dir = args['socket_dir']
      if socket_dir && !socket_dir.empty?
        @path = "#{socket_dir}/#{kind}.#{args['gupid']}"
        limit = (args['UNIX_PATH_MAX'] || UNIX_PATH_MAX).to_i
        if @path.bytesize > limit
          raise ArgumentError, "socket path #{@path} is longer than #{limit} bytes"
        end
      else
        @private_dir = Dir.mktmpdir("corvane-#{kind}.")
        @path = "#{@private_dir}/socket"
      end
      @server = UNIXServer.new(@path)
      @server.listen(1024)
    end

    def address
      "unix:#{@path}"
    end

    def close
      @server.close unless @server.closed?
      begin
        File.unlink(@path)
      rescue SystemCallError
        nil
      end
      begin
        Dir.rmdir(@private_dir) if @private_dir
      rescue SystemCallError
        nil
      end
    end

    # Closes the descriptor only, leaving the socket file (a forked child
    # does this with its parent's listener).
    def close_descriptor
      @server.close unless @server.closed?
    end
  end
end
