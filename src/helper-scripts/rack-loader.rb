#!/usr/bin/env ruby
# Starts a Rack application (config.ru, through Rack::Builder) for the agent
# and serves it over the session protocol, one request at a time.
#
# Run by the spawn-env-setupper as the application's user, in the
# application root, with CORVANE_SPAWN_WORK_DIR naming the spawn work
# directory. Reports its progress there, then serves until its standard
# input reaches end of file or it gets SIGTERM.

module Corvane
  module RackLoader
    DEFAULT_STARTUP_FILE = 'config.ru'

    # The Rack application of config.ru.
    def self.load_app(args)
      require 'rack'
      app_root = args['app_root'] || Dir.pwd
      startup_file = args['startup_file'] || File.join(app_root, DEFAULT_STARTUP_FILE)
      app, = Rack::Builder.parse_file(startup_file)
      app
    end

    def self.main
      work_dir = open_work_dir('rack-loader.rb')
      started = start(work_dir, 'rack') { |listener| RackSessionServer.properties(listener) }
      started.is_a?(Integer) ? started : serve(*started)
    end

    # What the Rack loader and the preloader do first: umask 077, the shared
    # Rack session server of the Ruby library that args.json names, SIGTERM
    # as Stop. Returns the spawn work directory.
    def self.open_work_dir(script)
      File.umask(0o077)
      work_dir_path = ENV['CORVANE_SPAWN_WORK_DIR'] or abort("#{script}: CORVANE_SPAWN_WORK_DIR is not set")
      args = JSON.parse(File.read(File.join(work_dir_path, 'args.json')))
      require File.join(args.fetch('ruby_libdir'), 'corvane', 'rack_session_server')
      StdinWatch.trap_sigterm
      WorkDir.new(work_dir_path, args)
    end

    # The handshake up to "1" in finish: loads config.ru, listens on a Unix
    # socket named after `kind` and reports the sockets the block gives for
    # it. Returns [app, listener], or the exit status when stopped or failed.
    def self.start(work_dir, kind, title_suffix = '')
      listener = nil
      work_dir.end_step('subprocess_exec_wrapper')
      work_dir.begin_step('subprocess_wrapper_preparation')
      work_dir.end_step('subprocess_wrapper_preparation')
      work_dir.begin_step('subprocess_app_load_or_exec')
      app = load_app(work_dir.args)
      work_dir.set_process_title(title_suffix)
      work_dir.end_step('subprocess_app_load_or_exec')
      work_dir.begin_step('subprocess_listen')
      listener = UnixListener.new(work_dir.args, kind)
      work_dir.end_step('subprocess_listen')
      work_dir.write_properties(yield(listener))
      work_dir.signal_finish('1')
      [app, listener]
    rescue Stop
      listener&.close
      0
    rescue Exception => e # rubocop:disable Lint/RescueException
      listener&.close
      work_dir.report_failure(e)
      1
    end

    def self.serve(app, listener)
      RackSessionServer.new(app, listener).run
    rescue Stop
      0
    ensure
      listener.close
    end
  end
end

require 'json'
exit(Corvane::RackLoader.main) if $PROGRAM_NAME == __FILE__
